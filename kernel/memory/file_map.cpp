// Mapped files: faults are served from the page cache, and what a program has changed in a shared mapping
// goes back through the file's `writepage`.
//
// Until then only the page-table entry knows of the change, so no modified entry may simply be dropped.

#include "file_pages.h"
#include "page_tables.h"

#include <asm/cache.h>
#include <asm/tlb.h>
#include <kavro/core/log.h>
#include <kavro/core/softirq.h>
#include <kavro/core/task.h>
#include <kavro/vfs/buffer.h>

namespace {

// Serves faults on mapped files from the page cache and carries changes back to the file.
// `filemap_nopage` finds or reads a page, waits for it, and gives out that page or a private copy;
// in a sequential area it also reads ahead and drops what lies behind. In the other direction
// `filemap_sync` walks the entries, and `sync_entry` cleans or removes each one before its page
// goes to `writepage`. `generic_file_mmap` ties this to an area, and gives the operations that
// write back only to shared areas that may be written.
constexpr int read_attempts = 2;

// The read functions return no page, so the cache is searched again after each read has been
// started, and the page found may still be incomplete. Lack of memory is returned as an error, any
// other failure as null, which the fault reports as a bus error.
result<ref<page>> find_or_start_read(vm_area_struct& area, u32 index, u32 file_pages)
{
    file& file = *area.file;
    for (;;) {
        if (ref<page> found = __find_get_page(mapping_of(file), index))
            return found;
        // Beyond the end of the file there is no cluster to read, so a tracer's access there reads
        // a single page, as does an area marked random.
        bool read_around = index < file_pages && !area.flags.has(area_flag::random);
        int error = read_around ? read_cluster(file, index, file_pages) : read_page_into_cache(file, index);
        if (error == -ENOMEM)
            return fail(error);
        if (error < 0)
            return nullptr;
    }
}

bool bring_up_to_date(file& file, page& page)
{
    for (int attempt = 0; attempt < read_attempts && !page.uptodate(); attempt++) {
        page_lock(page);
        // While the lock was awaited, another task may have completed the page, or truncation may
        // have cleared `mapping`, which `start_page_read` would follow. A read that has started
        // takes over the lock, so only this branch unlocks.
        if (page.uptodate() || !page.mapping)
            page_unlock(page);
        else if (start_page_read(file, page) == 0)
            wait_on_page(page);
    }
    return page.uptodate();
}

bool is_file_page(const vm_area_struct& area, uintptr_t address, const page& page)
{
    return page.mapping == &mapping_of(*area.file) && page.index == area.file_index(address);
}

// Lets go of the unchanged file pages between two indices, so that reclaim can have them.
void drop_behind(vm_area_struct& area, s64 first_index, s64 end_index)
{
    // Indices outside the area are moved to its edges. With `file_pgoff` 10, index 4 gives -6,
    // which becomes 0 and so the start of the area.
    auto address_of_index = [&](s64 index) -> uintptr_t {
        return area.start + clamp<s64>(index - area.file_pgoff, 0, area.page_count()) * PAGE_SIZE;
    };
    mm_struct& mm = *area.owner;
    uintptr_t start = address_of_index(first_index);
    uintptr_t end = address_of_index(end_index);
    // The cache is flushed while the entries still translate the addresses.
    _flush_cache_range(mm, start, end);
    walk_entries(*mm.pgd, start, end, "filemap", [&](pte& entry, uintptr_t address) {
        page* mapped = counted_page_of(entry);
        if (mapped && !entry.modified() && is_file_page(area, address, *mapped))
            release_entry(mm, exchange(entry, {}));
    });
    tlb_flush_range(mm, start, end);
}

// Halfway through one window, reads the next and drops the one before the last.
void mapping_sequential_readahead(vm_area_struct& area, u32 index, u32 file_pages)
{
    u32 window = round_up(max_readahead_for(inode_of(*area.file)), read_cluster_pages());
    if (area.readahead_end == 0)
        area.readahead_end = area.file_pgoff + window;
    u32 first = area.readahead_end;
    u32 end = min(first + window, area.file_index(area.end));
    // Equality makes this run once for each window. With a window of 16 and an area from index 0,
    // `readahead_end` starts at 16; the fault at index 8 reads 16 to 31 and moves it to 32, and
    // the next turn comes at index 24.
    if (index + window / 2 != first || first > end)
        return;

    for (u32 each = first; each < min(end, file_pages); each += read_cluster_pages()) {
        if (read_cluster(*area.file, each, file_pages) < 0)
            break;
    }
    task_queue_run(tq_disk);
    // With the same window of 16, the fault at index 40 has `first` at 48, which is above 32, so
    // indices 0 to 15 are dropped. The window being read and the one before it stay mapped.
    if (first > area.file_pgoff + 2 * window)
        drop_behind(area, s64(first) - 3 * window, s64(first) - 2 * window);
    // Moves on even after a failed read, so that the same window is not tried again.
    area.readahead_end += window;
}

result<ref<page>> private_copy_of(const page& original)
{
    ref<page> copy = alloc_page(MEM_USER);
    if (!copy)
        return fail(-ENOMEM);
    _copy_page(copy->vaddr, original.vaddr);
    return copy;
}

// Passes over a page that is not the file's: a tracer's private copy, or one that has been cut off.
int write_mapped_page(file& file, page& page)
{
    page_mapping& mapping = mapping_of(file);
    page_guard lock(page);
    return page.mapping == &mapping ? mapping.a_ops->writepage(file.f_dentry, page) : 0;
}

int write_back(vm_area_struct& area, uintptr_t address, page& page)
{
    if (is_file_page(area, address, page))
        return write_mapped_page(*area.file, page);
    printk("weirdness: pgoff=%u index=%u address=%lu vm_start=%lu vm_pgoff=%u\n", area.file_index(address),
           page.index, address, area.start, area.file_pgoff);
    return 0;
}

int sync_entry(vm_area_struct& area, uintptr_t address, pte& entry, bool invalidate)
{
    // A reference of our own, because releasing the entry gives up the one it held while the page
    // has still to be written.
    ref<page> changed = share_ref(entry.modified() ? counted_page_of(entry) : nullptr);
    if (!changed && !invalidate)
        return 0;

    _flush_cache_page(area, address);
    // The entry is cleaned before the write, so that a change made during the write marks it again
    // and is not lost. A page that is not the file's stays modified, since that mark is the only
    // sign of its change.
    if (invalidate)
        release_entry(*area.owner, exchange(entry, {}));
    else if (is_file_page(area, address, *changed))
        entry = entry.as_clean();
    tlb_flush_page(area, address);
    if (!changed)
        return 0;
    // The program wrote under its own address; this brings the data to memory before the file
    // system reads it under the kernel's.
    _flush_page_to_ram(*changed);
    return write_back(area, address, *changed);
}

void shared_map_unmap(vm_area_struct& area, uintptr_t start, size_t length)
{
    filemap_sync(area, start, length, MS_ASYNC);
}

constinit const area_operations file_shared_mmap_ops = {
    .unmap = shared_map_unmap,
    .sync = filemap_sync,
    .nopage = filemap_nopage,
    .swapout = filemap_swapout,
};

// Has no way back to the file, because changes in a private area belong to the program's own
// copies. Shared areas that may never be written use it too.
constinit const area_operations file_private_mmap_ops = {
    .nopage = filemap_nopage,
};

} // namespace

result<ref<page>> filemap_nopage(vm_area_struct& area, uintptr_t address, bool no_share)
{
    u32 file_pages = size_in_pages(inode_of(*area.file));
    u32 index = area.file_index(address);
    // Only a tracer may look beyond the end.
    if (index >= file_pages && area.owner == current->mm)
        return nullptr;

    result<ref<page>> found = find_or_start_read(area, index, file_pages);
    if (!found || !found.get())
        return found;
    if (!bring_up_to_date(*area.file, *found))
        return nullptr;
    if (area.flags.has(area_flag::sequential))
        mapping_sequential_readahead(area, index, file_pages);
    // Tested after the read-ahead, since that may sleep as well.
    if (!found->mapping)
        return nullptr; // cut off while the fault slept
    return no_share ? private_copy_of(*found) : move(found);
}

int filemap_sync(vm_area_struct& area, uintptr_t start, size_t length, unsigned msync_flags)
{
    bug_on(length == 0);
    int first_error = 0;
    // An error does not end the walk: the remaining pages are still written, and the first error
    // is the one reported.
    walk_entries(*area.owner->pgd, start, start + length, "filemap", [&](pte& entry, uintptr_t address) {
        int error = sync_entry(area, address, entry, msync_flags & MS_INVALIDATE);
        if (!first_error)
            first_error = error;
    });
    return first_error;
}

int filemap_swapout(page& page, file& file)
{
    int error = write_mapped_page(file, page);
    wake_flush_daemon(false);
    return error;
}

int generic_file_mmap(file& file, vm_area_struct& area)
{
    inode& node = inode_of(file);
    const page_mapping_operations& operations = *node.i_mapping->a_ops;
    // Asks for `may_write` rather than the present right to write, because a mapping that is
    // read-only now may be made writable later.
    bool writes_through = area.flags.has_all(area_flag::shared | area_flag::may_write);
    if (writes_through && !operations.writepage)
        return -EINVAL;
    if (!node.i_sb || !is_regular(node))
        return -EACCES;
    if (!operations.readpage)
        return -ENOEXEC;
    update_atime(node);
    area.ops = writes_through ? &file_shared_mmap_ops : &file_private_mmap_ops;
    return 0;
}
