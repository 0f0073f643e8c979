// Read-ahead for file reads.
//
// Pages are read ahead in groups. `f_ra_end` is the page behind the latest group and `f_ra_len` its length;
// `f_ra_window` reaches back over the group before it too. Each group may be twice as long as the last,
// `f_ra_max`, and a read outside the window starts afresh. Readers that share a file can only disturb
// each other's guesses, so nothing is locked.

#include "file_pages.h"

#include <kavro/block/block_device.h>
#include <kavro/core/softirq.h>

namespace {

constexpr u32 default_max_readahead = 31;
constexpr u32 min_sequential_readahead = 3;

bool in_latest_group(const file& file, u32 index)
{
    return index + file.f_ra_len >= file.f_ra_end;
}

// Starts the reads of up to `most` pages behind page `after`, and makes them the latest group. The page
// at which it has to stop is counted too.
void read_group(file& file, u32 after, u32 most, u32 end_index)
{
    u32 ahead = 0;
    while (ahead < most) {
        ahead++;
        if (after + ahead >= end_index || read_page_into_cache(file, after + ahead) < 0)
            break;
    }
    file.f_ra_len += ahead;
    file.f_ra_window += file.f_ra_len;
    file.f_ra_end = after + ahead + 1;
    if (ahead)
        file.f_ra_max = min(2 * file.f_ra_max, max_readahead_for(inode_of(file)));
}

} // namespace

u32 max_readahead_for(const inode& node)
{
    const int* by_minor = node.i_dev ? max_readahead[major_of(node.i_dev)] : nullptr;
    return by_minor ? by_minor[minor_of(node.i_dev)] : default_max_readahead;
}

bool plan_readahead(file& file, loff_t position, size_t count)
{
    u32 index = position >> PAGE_SHIFT;
    size_t reach = offset_in_page(position) + count;
    bool sequential = index <= file.f_ra_end && index + file.f_ra_window >= file.f_ra_end;
    if (!sequential)
        file.f_ra_end = file.f_ra_len = file.f_ra_max = file.f_ra_window = 0;

    // A small read at the very start is probably only a look at a header.
    if (index == 0 && reach <= PAGE_SIZE / 2) {
        file.f_ra_max = 0;
        return sequential;
    }
    u32 needed = max<u32>((reach >> PAGE_SHIFT) + 1, sequential ? min_sequential_readahead : 0);
    file.f_ra_max = min(max(file.f_ra_max, needed), max_readahead_for(inode_of(file)));
    return sequential;
}

void file_readahead(file& file, const page& wanted, bool sequential)
{
    u32 end_index = inode_of(file).i_size >> PAGE_SHIFT;
    u32 index = wanted.index;

    // The reader is about to wait for this page: more can come with it, unless it belongs to a group.
    if (wanted.locked()) {
        if (file.f_ra_len && index < file.f_ra_end && in_latest_group(file, index))
            return;
        file.f_ra_window = 0;
        file.f_ra_len = 1;
        read_group(file, index, index < end_index ? file.f_ra_max : 0, end_index);
        return;
    }

    // The disk is idle while the reader works through the latest group: it may as well fetch the next.
    if (sequential && file.f_ra_max && file.f_ra_end && file.f_ra_end <= end_index &&
        index <= file.f_ra_end && in_latest_group(file, index)) {
        file.f_ra_window = exchange(file.f_ra_len, 0);
        read_group(file, file.f_ra_end - 1, file.f_ra_max + 1, end_index);
        task_queue_run(tq_disk);
    }
}
