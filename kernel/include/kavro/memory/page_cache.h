// The page cache: the contents of files, in whole pages, found by mapping and index.
//
// The cache holds one reference to each of its pages. A page enters it locked, and is unlocked by whoever
// fills it. The hash and the lists belong to process context; whoever may sleep takes a reference first.
#pragma once

#include <kavro/memory/mm.h>
#include <kavro/vfs/page_mapping.h>

using page_chain = hash_chain<page, &page::hash>;

extern page_chain* page_hash_table;
extern unsigned page_hash_bits;
extern int page_cache_size; // with the swap cache
extern int nr_lru_pages;    // with the buffer cache

// Faults and swap-ins read an aligned cluster of 2^this pages.
extern unsigned read_cluster_order;

// Takes no reference, and marks the page as referenced.
page* find_page_in_hash(page_mapping& mapping, u32 index);

// Both wait for the page's lock, and the second keeps it. Null when the page is not cached.
ref<page> __find_get_page(page_mapping& mapping, u32 index);
ref<page> __find_lock_page(page_mapping& mapping, u32 index);

// Locked, and new and empty if it was not cached; null without memory.
ref<page> grab_cache_page(page_mapping& mapping, u32 index);

// A page that was not cached is given, locked, to `fill`. Its read may still be under way, or have
// failed: the caller waits for it and looks.
using page_filler = int (*)(void* data, page& page);
result<ref<page>> read_cache_page(page_mapping& mapping, u32 index, page_filler fill, void* data);

// The page comes back locked. The second does nothing, and gives false, when the index is cached already.
void add_to_page_cache(page& page, page_mapping& mapping, u32 index);
bool add_to_page_cache_once(page& page, page_mapping& mapping, u32 index);

// The page is locked. Its place on the LRU list and the cache's reference are left to the caller.
void remove_inode_page(page& page);

// Drops the pages from a byte offset on, and clears the rest of the page in which it lies.
void truncate_inode_pages(page_mapping& mapping, loff_t offset);

// Drops the pages that are not locked.
void invalidate_inode_pages(inode& node);

// Writes the dirty buffers of the pages from `first` up to `end`, and waits: 0 or -EIO.
int generic_buffer_fdatasync(inode& node, u32 first, u32 end);
// The same for the whole file, except that a page another task has locked is passed over rather than
// waited for: the write-back of an inode must not wait on a page whose holder may be waiting for that
// inode. Gives 0 or -EIO, and in `passed_over` how many pages it passed over.
int write_unlocked_buffer_pages(inode& node, int& passed_over);

// What reclaim may take: the pages of this cache and of the buffer cache.
void lru_add_page(page& page);
void lru_remove_page(page& page);

// File operations for those who use the cache

ssize_t generic_file_read(file& file, user_ptr<char> buffer, size_t count, loff_t& position);
ssize_t generic_file_write(file& file, user_ptr<const char> buffer, size_t count, loff_t& position);
int generic_file_mmap(file& file, vm_area_struct& area);

struct read_progress {
    size_t written = 0;
    size_t count = 0;           // still wanted
    user_ptr<char> buffer = {}; // where they go, or else
    file* output = nullptr;
    int error = 0;
};

// Takes up to `size` bytes from the page, accounts for them, and gives their number; 0 ends the read.
using read_actor = size_t (*)(read_progress& progress, page& page, size_t offset, size_t size);
void do_generic_file_read(file& file, loff_t& position, read_progress& progress, read_actor actor);

// The area operations of mapped files.
result<ref<page>> filemap_nopage(vm_area_struct& area, uintptr_t address, bool no_share);
int filemap_sync(vm_area_struct& area, uintptr_t start, size_t length, unsigned msync_flags);
int filemap_swapout(page& page, file& file);

void page_hash_init(u32 physical_pages);
