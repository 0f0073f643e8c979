// Reading a file's pages into the cache, for reads and faults alike.
#pragma once

#include <kavro/memory/page_cache.h>
#include <kavro/vfs/file.h>
#include <kavro/vfs/inode.h>

inline page_mapping& mapping_of(const file& file)
{
    return *inode_of(file).i_mapping;
}

// With a partial last page.
inline u32 size_in_pages(const inode& node)
{
    return min<u64>((node.i_size + (PAGE_SIZE - 1)) >> PAGE_SHIFT, max_of<u32>);
}

inline u32 read_cluster_pages()
{
    return 1u << read_cluster_order;
}

// Starts the read of a locked page, forgetting an earlier failure.
inline int start_page_read(file& file, page& page)
{
    clear_page_flags(page, page_flag::error);
    return page.mapping->a_ops->readpage(file.f_dentry, page);
}

// A new page in the cache, locked and empty. Null when the index was cached while the allocation slept.
result<ref<page>> create_cache_page(page_mapping& mapping, u32 index);

// These start the reads of what is not cached, and do not wait. The second takes the aligned cluster
// around the page, up to the end of the file.
int read_page_into_cache(file& file, u32 index);
int read_cluster(file& file, u32 index, u32 file_pages);

// How far its device lets a file be read ahead, in pages.
u32 max_readahead_for(const inode& node);

// Before a read of `count` bytes: fits the file's read-ahead to it, and tells whether it is sequential.
bool plan_readahead(file& file, loff_t position, size_t count);

// For a read that has met a page that is not up to date.
void file_readahead(file& file, const page& wanted, bool sequential);
