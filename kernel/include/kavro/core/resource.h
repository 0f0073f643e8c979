// Claims on I/O ports, device memory and DMA channels, so that no two drivers use the same ones.
// The trees change only in process context and have no lock.
#pragma once

#include <kavro/lib/flags.h>
#include <kavro/lib/list.h>

enum class resource_flag : u32 {
    io = 0x100,
    memory = 0x200,
    busy = 0x80000000, // a driver's claim; without it, a window that may hold claims
};
FLAG_ENUM(resource_flag);

// Children lie within their parent, do not overlap and are sorted.
struct resource {
    const char* name = nullptr;
    u32 start = 0;
    u32 end = 0; // inclusive
    ::flags<resource_flag> flags = {};
    resource* parent = nullptr;
    resource* sibling = nullptr;
    slist<resource, &resource::sibling> children = {};
};

extern resource ioport_resource;
extern resource iomem_resource;

// For records that the caller keeps. 0, or -EBUSY; releasing one that is in no tree gives -EINVAL.
int request_resource(resource& root, resource& claim);
int release_resource(resource& claim);
int check_resource(resource& root, u32 start, u32 length);

// Finds and claims `size` units between `lowest` and `highest`. `adjust`, unless null, may move each
// candidate.
using resource_adjuster = void(void* data, resource& candidate, u32 size);
int allocate_resource(resource& root, resource& claim, u32 size, u32 lowest, u32 highest, u32 alignment,
                      resource_adjuster* adjust, void* data);

// For claims whose record the tree keeps. The request gives null when the range is taken.
resource* __request_region(resource& root, u32 start, u32 length, const char* name);
int __check_region(resource& root, u32 start, u32 length);
void __release_region(resource& root, u32 start, u32 length);

int request_dma(unsigned channel, const char* name);
void free_dma(unsigned channel);

// The texts of /proc/ioports, /proc/iomem and /proc/dma; each returns the length.
int format_resource_tree(const resource& root, char* buffer, int size);
int format_dma_channels(char* page);
