// msync, mincore and madvise. Each does what it can for the mapped parts of its range, and then reports
// any hole.

#include "area.h"
#include "file_pages.h"

#include <asm/uaccess.h>
#include <kavro/core/softirq.h>
#include <kavro/lib/scope_exit.h>
#include <kavro/memory/syscalls.h>
#include <kavro/vfs/buffer.h>

namespace {

// Handles three calls that treat a range of addresses area by area. Each entry point passes a
// visitor to one shared walker, which checks the range, takes `map_sem` of the current process and
// hands over the part that lies in each area. The walk goes on past holes and reports them with
// the error that the call chose. The visitor for mincore gives `map_sem` up while it copies to the
// user and has it back when it returns, because the walker counts on holding it.
template <typename Visitor>
int for_mapped_parts(uintptr_t start, size_t length, int hole_error, Visitor visit)
{
    uintptr_t end;
    if (!page_range_end(start, length, end))
        return -EINVAL;
    sem_guard guard(current->mm->map_sem);
    return walk_areas(*current->mm, start, end, at_hole::go_on, hole_error, visit);
}

int msync_area(vm_area_struct& area, uintptr_t start, uintptr_t end, unsigned msync_flags)
{
    // An area without a file, or whose operations have no `sync`, has nothing to write back and
    // counts as a success.
    if (!area.file || !area.ops || !area.ops->sync)
        return 0;
    if (int error = area.ops->sync(area, start, end - start, msync_flags))
        return error;
    return msync_flags & MS_SYNC ? file_fsync(*area.file, *area.file->f_dentry) : 0;
}

bool page_resident(inode& node, u32 index)
{
    // A page that is in the cache but not yet up to date, such as one still being read, counts as
    // absent.
    page* cached = find_page_in_hash(node.i_data, index);
    return cached && cached->uptodate();
}

// A store to the vector may fault, which needs `map_sem`; so the area may be gone afterwards.
int mincore_area(vm_area_struct& area, uintptr_t start, uintptr_t end, user_ptr<u8>& vector)
{
    if (!area.file)
        return -ENOMEM;
    page_buffer answers;
    if (!answers)
        return -EAGAIN;
    // The file gets a reference of its own, and index and semaphore are read from the area
    // beforehand, because `area` must not be touched once `map_sem` is released.
    ref<file> mapped = share_ref(area.file);
    u32 index = area.file_index(start);

    semaphore& map_sem = area.owner->map_sem;
    sem_up(map_sem);
    scope_exit retake([&] { sem_down(map_sem); });
    // One byte answers for one page. If the buffer holds 4096 bytes, an area of 5000 pages goes
    // out in pieces of 4096 and 904.
    for (size_t left = (end - start) >> PAGE_SHIFT; left;) {
        size_t piece = min(left, answers.size());
        for (char& answer : span(answers.data(), piece))
            answer = page_resident(inode_of(*mapped), index++);
        if (copy_to_user(vector, answers.data(), piece))
            return -EFAULT;
        // `vector` is the caller's own variable, so the answers for the next area follow directly
        // behind these.
        vector += piece;
        left -= piece;
    }
    return 0;
}

int advise_access_pattern(vm_area_struct& area, uintptr_t start, uintptr_t end, area_flags pattern)
{
    // Isolating a part of an area can split it, which adds to the count.
    if (area.owner->area_count > max_area_count)
        return -ENOMEM;
    vm_area_struct* advised = isolate_range(area, start, end);
    if (!advised)
        return -EAGAIN;
    advised->flags = advised->flags.without(area_flag::sequential | area_flag::random) | pattern;
    advised->readahead_end = 0;
    return 0;
}

int advise_will_need(vm_area_struct& area, uintptr_t start, uintptr_t end)
{
    if (!area.file)
        return -EBADF;
    file& file = *area.file;
    u32 first = area.file_index(start);
    u32 last = area.file_index(end);
    if (area.owner->resident_pages + (last - first) > current_limit(RLIMIT_RSS) ||
        !mapping_of(file).a_ops->readpage)
        return -EIO;

    u32 file_pages = size_in_pages(inode_of(file));
    bool single_pages = area.flags.has(area_flag::random);
    u32 step = single_pages ? 1 : read_cluster_pages();
    int outcome = -EIO; // unless there is something to read
    // Clusters are read whole, so reading may begin before `first`: with a step of 8, page 13
    // starts the loop at 8. Pages past the end of the file are left out.
    for (u32 index = round_down(first, step); index < min(last, file_pages); index += step) {
        outcome = single_pages ? read_page_into_cache(file, index) : read_cluster(file, index, file_pages);
        if (outcome < 0)
            break;
    }
    // Starts the disk requests queued so far, also when the loop broke off with an error.
    task_queue_run(tq_disk);
    return outcome;
}

int advise_dont_need(vm_area_struct& area, uintptr_t start, uintptr_t end)
{
    if (area.locked())
        return -EINVAL;
    // The file's `sync` has to see the page-table entries before they are dropped. The area itself
    // stays mapped.
    if (int error = msync_area(area, start, end, MS_ASYNC))
        return error;
    unmap_page_range(*area.owner, start, end);
    return 0;
}

int advise_area(vm_area_struct& area, uintptr_t start, uintptr_t end, int advice)
{
    switch (advice) {
    case MADV_NORMAL:
        return advise_access_pattern(area, start, end, {});
    case MADV_RANDOM:
        return advise_access_pattern(area, start, end, area_flag::random);
    case MADV_SEQUENTIAL:
        return advise_access_pattern(area, start, end, area_flag::sequential);
    case MADV_WILLNEED:
        return advise_will_need(area, start, end);
    case MADV_DONTNEED:
        return advise_dont_need(area, start, end);
    default:
        return -EINVAL;
    }
}

} // namespace

long sys_msync(uintptr_t start, size_t length, unsigned msync_flags)
{
    if (msync_flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
        return -EINVAL;
    return for_mapped_parts(start, length, -EFAULT, [&](auto& area, auto from, auto to) {
        return msync_area(area, from, to, msync_flags);
    });
}

long sys_mincore(uintptr_t start, size_t length, user_ptr<u8> vector)
{
    return for_mapped_parts(start, length, -ENOMEM, [&](auto& area, auto from, auto to) {
        return mincore_area(area, from, to, vector);
    });
}

long sys_madvise(uintptr_t start, size_t length, int advice)
{
    return for_mapped_parts(start, length, -ENOMEM, [&](auto& area, auto from, auto to) {
        return advise_area(area, from, to, advice);
    });
}
