// Kernel memory that is contiguous only in its addresses. For tasks: allocation may sleep.
#pragma once

#include <asm/pgtable.h>
#include <kavro/lib/list.h>

enum class vmarea_flag : u32 { io_remap = 1, alloc = 2 };
FLAG_ENUM(vmarea_flag);

inline constexpr vmarea_flag VMAREA_ALLOC = vmarea_flag::alloc;

struct kernel_vm_area {
    ::flags<vmarea_flag> flags;
    uintptr_t addr = 0;
    size_t size = 0; // with the unmapped guard page behind it
    kernel_vm_area* next = nullptr;
};

// In the order of addresses.
extern slist<kernel_vm_area, &kernel_vm_area::next> vmlist;

// Whole pages, not cleared; null for a size of 0, or without memory.
void* vmalloc(size_t size);
void* __vmalloc(size_t size, page_protection protection);

// Accepts null.
void vfree(const void* memory);

// Addresses without pages, and pages for them (0 or -ENOMEM).
kernel_vm_area* get_vm_area(size_t size, flags<vmarea_flag> kind);
int alloc_area_pte(uintptr_t address, size_t size, page_protection protection);
void vmfree_area_pages(uintptr_t address, size_t size);

// Gaps read as zeros, and the last area ends the read. Gives the bytes delivered, or -EFAULT.
long vmalloc_read(user_ptr<char> buffer, uintptr_t address, size_t count);
