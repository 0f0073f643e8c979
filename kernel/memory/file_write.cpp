// Writing files through the page cache. The flush daemons take the data to the disk later.
//
// `i_sem` keeps other writers and truncation out for the whole call. Each page is locked while its file
// system prepares it, the bytes are copied in, and the file system commits it.

#include "file_pages.h"

#include <asm/uaccess.h>
#include <kavro/core/capability.h>
#include <kavro/core/signal.h>
#include <kavro/core/time.h>

namespace {

// Cuts the count to the task's limit on file sizes; -EFBIG when nothing may be written.
int apply_size_limit(loff_t position, size_t& count)
{
    u32 limit = current_limit(RLIMIT_FSIZE);
    if (limit == RLIM_INFINITY || (position < limit && count <= limit - position))
        return 0;
    send_sig(SIGXFSZ, *current, false);
    if (position >= limit)
        return -EFBIG;
    count = limit - position;
    return 0;
}

void note_modification(inode& node)
{
    // Without group execute the set-group-id bit asks for mandatory locks, and grants nothing.
    mode_t set_id = node.i_mode & (node.i_mode & S_IXGRP ? S_ISUID | S_ISGID : S_ISUID);
    if (set_id && !capable(capability::fsetid))
        node.i_mode &= ~set_id;
    node.i_mtime = node.i_ctime = xtime.tv_sec;
    mark_inode_dirty(node);
}

// A piece is at most a page long, so its two ends touch every page that it lies in.
int fault_in_source(user_ptr<const char> source, size_t bytes)
{
    char unused;
    return get_user(unused, source) || get_user(unused, source + (bytes - 1)) ? -EFAULT : 0;
}

// Whether a fault in the source might need the very page that is locked for the write.
bool may_need_locked_page(const page& locked, user_ptr<const char> source, size_t bytes)
{
    auto awaits_page = [&](uintptr_t address) {
        for (vm_area_struct& area : locked.mapping->areas) {
            if (area.owner == current->mm && area.contains(address) &&
                area.file_index(address) == locked.index)
                return !user_page_of(address);
        }
        return false;
    };
    return awaits_page(source.address()) || awaits_page(source.address() + bytes - 1);
}

// Gives the bytes written or an error. 0 asks for another try.
ssize_t write_piece(file& file, loff_t position, user_ptr<const char> source, size_t bytes)
{
    if (position >> PAGE_SHIFT >= max_of<u32>)
        return -EFBIG;
    // A bad source must be found before the file system gives the page its blocks.
    if (int error = fault_in_source(source, bytes))
        return error;

    page_mapping& mapping = mapping_of(file);
    ref<page> target = grab_cache_page(mapping, position >> PAGE_SHIFT);
    if (!target)
        return -ENOMEM;
    page_guard lock(*target, page_guard::adopt());
    if (may_need_locked_page(*target, source, bytes)) [[unlikely]]
        return 0; // paged out again while the page was awaited

    size_t from = offset_in_page(position);
    if (int error = mapping.a_ops->prepare_write(&file, *target, from, from + bytes))
        return error;
    if (copy_from_user(target->vaddr + from, source, bytes)) {
        clear_page_flags(*target, page_flag::uptodate);
        return -EFAULT;
    }
    int status = mapping.a_ops->commit_write(&file, *target, from, from + bytes);
    return status ? status : static_cast<ssize_t>(bytes);
}

} // namespace

ssize_t generic_file_write(file& file, user_ptr<const char> buffer, size_t count, loff_t& position)
{
    inode& node = inode_of(file);
    sem_guard guard(node.i_sem);
    if (position < 0)
        return -EINVAL;
    if (file.f_error)
        return exchange(file.f_error, 0);
    loff_t start = file.f_flags & O_APPEND ? node.i_size : position;
    if (int error = apply_size_limit(start, count))
        return error;
    if (count)
        note_modification(node);

    size_t written = 0;
    ssize_t status = 0;
    while (written < count) {
        // A killed writer stops between pages with what it has written, each page of it whole, so that
        // the rest of a long write does not hold up the kill (nor a shutdown that waits for it).
        if (written && current->pending_signals.has(SIGKILL))
            break;
        loff_t at = start + written;
        status =
            write_piece(file, at, buffer + written, min(PAGE_SIZE - offset_in_page(at), count - written));
        if (status < 0)
            break;
        written += status;
    }
    position = start + written;
    return written ? static_cast<ssize_t>(written) : status;
}
