// A file's cached pages, and how its file system fills and writes them.
//
// A file system on a block device supplies only a get-block routine: the standard operations below do the
// rest, with one buffer for each block of a page. The page lock guards a page's buffers.
#pragma once

#include <kavro/lib/list.h>
#include <kavro/memory/mm.h>

struct buffer_head;
struct dentry;
struct file;
struct inode;
struct page_mapping;

// The entry and the file may be null. The page is locked.
struct page_mapping_operations {
    int (*writepage)(dentry* entry, page& page) = nullptr;
    // Unlocks the page, at once or when its I/O ends.
    int (*readpage)(dentry* entry, page& page) = nullptr;
    int (*prepare_write)(file* file, page& page, unsigned from, unsigned to) = nullptr;
    int (*commit_write)(file* file, page& page, unsigned from, unsigned to) = nullptr;
    long (*bmap)(page_mapping& mapping, long block) = nullptr;
};

extern const page_mapping_operations empty_page_mapping_operations;

struct page_mapping {
    list<page, &page::list_link> pages; // the newest first
    int nrpages = 0;
    const page_mapping_operations* a_ops = &empty_page_mapping_operations;
    inode* host = nullptr;
    hash_chain<vm_area_struct, &vm_area_struct::share_link> areas; // all that map the file, shared or private
};

// Points the buffer at the device block that holds a block of the file: see `map_buffer`. Where there is
// none it allocates one if asked to, and marks the buffer new; otherwise it leaves the buffer unmapped.
using get_block_routine = int (*)(inode& node, long block, buffer_head& buffer, bool create);

int block_read_full_page(page& page, get_block_routine get_block);

// Only makes the buffers dirty: the flush daemons start the I/O.
int block_write_full_page(page& page, get_block_routine get_block);

int block_prepare_write(page& page, unsigned from, unsigned to, get_block_routine get_block);

// For files that cannot have holes: first fills with zeros from `allocated`, the count of bytes that have
// blocks, which the get-block routine advances.
int cont_prepare_write(page& page, unsigned from, unsigned to, get_block_routine get_block, u32& allocated);

int generic_commit_write(file* file, page& page, unsigned from, unsigned to);
long generic_block_bmap(page_mapping& mapping, long block, get_block_routine get_block);

// Stores a link's text in the file's first page. The length counts the terminator.
int block_symlink(inode& node, const char* target, size_t length);

// For truncation: the locked page's buffers from `offset` on lose their blocks. False when the whole page
// was to go but its buffers are busy; it then belongs to the buffer cache until reclaim frees it.
bool page_discard_buffers(page& page, unsigned offset);
