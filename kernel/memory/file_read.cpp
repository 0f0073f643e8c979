// Reading files through the page cache, into a program's memory or into another file.
//
// A reference keeps each page while it is delivered. Truncation may take it out of the cache meanwhile;
// what it holds is delivered all the same.

#include "file_pages.h"

#include <asm/uaccess.h>
#include <kavro/memory/syscalls.h>
#include <kavro/vfs/file_lock.h>
#include <kavro/vfs/files_table.h>

namespace {

// Delivers a file page by page. `do_generic_file_read` takes each page from the cache, or has
// `fetch_page` bring it in, and hands it to an actor that copies it to the program or writes it to
// another file. The actor tells how many bytes it took, and the loop advances by that. A
// `read_progress` carries the remaining count, the bytes delivered and the error between them;
// `outcome_of` reports the error only when nothing was delivered. A page passed to `read_and_wait`
// must be locked, and the read that it starts takes over the lock.
result<ref<page>> read_and_wait(file& file, ref<page> locked, bool sequential)
{
    if (int error = start_page_read(file, *locked))
        return fail(error);
    // A file system may fill the page before `readpage` returns, and then there is nothing to wait
    // for.
    if (!locked->uptodate()) {
        file_readahead(file, *locked, sequential);
        wait_on_page(*locked);
    }
    // The read is over, so a page that is still not up to date means that it failed.
    if (!locked->uptodate())
        return fail(-EIO);
    return locked;
}

// The page, up to date. Null when the cache changed during a sleep, and the reader must look again.
[[gnu::noinline]] result<ref<page>> fetch_page(file& file, u32 index, ref<page> cached, bool sequential)
{
    if (!cached) {
        result<ref<page>> fresh = create_cache_page(mapping_of(file), index);
        // Passes on both an error and the null of an index that was cached meanwhile.
        return fresh && fresh.get() ? read_and_wait(file, fresh.take(), sequential) : move(fresh);
    }
    file_readahead(file, *cached, sequential);
    page_lock(*cached);
    // Another reader may have completed the page while the lock was awaited, or truncation may
    // have cut it off. Either way the caller searches the cache again.
    if (cached->mapping && !cached->uptodate())
        return read_and_wait(file, move(cached), sequential);
    page_unlock(*cached);
    return nullptr;
}

// Both actors count through here, so that `count` and `written` always add up to the size of the
// request.
size_t account(read_progress& progress, size_t bytes)
{
    progress.count -= bytes;
    progress.written += bytes;
    return bytes;
}

size_t copy_to_user_actor(read_progress& progress, page& page, size_t offset, size_t size)
{
    size = min(size, progress.count);
    // What did arrive still counts. If 96 of 4096 bytes are missed, 4000 are accounted; the next
    // round offers the rest of the page, takes 0 and ends the loop, and the caller is told 4000.
    if (size_t missed = copy_to_user(progress.buffer, page.vaddr + offset, size)) {
        size -= missed;
        progress.error = -EFAULT;
    }
    progress.buffer += size;
    return account(progress, size);
}

size_t send_to_file_actor(read_progress& progress, page& page, size_t offset, size_t size)
{
    file& out = *progress.output;
    // The file's `write` expects a program's pointer, but the source is a kernel page. The guard
    // lets such an address pass until the actor returns.
    kernel_access_guard guard;
    ssize_t sent =
        out.f_op->write(out, as_user_ptr(page.vaddr + offset), min(size, progress.count), out.f_pos);
    if (sent >= 0)
        return account(progress, sent);
    progress.error = sent;
    return 0;
}

ssize_t outcome_of(const read_progress& progress)
{
    return progress.written ? static_cast<ssize_t>(progress.written) : progress.error;
}

int check_sendfile_output(file* out, size_t count)
{
    if (!out || !is_writable(*out))
        return -EBADF;
    inode* node = out->f_dentry->d_inode;
    if (!node || !operation_of(*out, &file_operations::write))
        return -EINVAL;
    // The lock test must cover the place where the bytes will land, which for an appending file is
    // its end.
    loff_t position = out->f_flags & O_APPEND ? node->i_size : out->f_pos;
    return check_mandatory_area(lock_type::write, *node, out, position, count);
}

} // namespace

void do_generic_file_read(file& file, loff_t& position, read_progress& progress, read_actor actor)
{
    inode& node = inode_of(file);
    bool sequential = plan_readahead(file, position, progress.count);
    loff_t at = position;
    // The size is read anew in each round, because the file may grow or shrink while a page is
    // awaited.
    while (at >= 0 && at < node.i_size) {
        u32 index = at >> PAGE_SHIFT;
        size_t offset = offset_in_page(at);
        // Stops at the end of the page or of the file, whichever is nearer. With pages of 4096
        // bytes and a file of 5000, position 4096 gives offset 0 and 904 bytes.
        size_t available = min<loff_t>(PAGE_SIZE - offset, node.i_size - at);

        ref<page> cached = share_ref(find_page_in_hash(*node.i_mapping, index));
        if (!cached || !cached->uptodate()) [[unlikely]] {
            result<ref<page>> fetched = fetch_page(file, index, move(cached), sequential);
            if (!fetched) {
                progress.error = fetched.error();
                break;
            }
            cached = fetched.take();
            // `at` has not moved, so the same index is searched for again.
            if (!cached)
                continue;
        }

        size_t taken = actor(progress, *cached, offset, available);
        at += taken;
        // An actor that takes nothing has failed or cannot go on, and without this test the loop
        // would offer it the same bytes for ever.
        if (taken == 0 || progress.count == 0)
            break;
    }
    position = at;
    file.f_ra_seen = 1;
    update_atime(node);
}

ssize_t generic_file_read(file& file, user_ptr<char> buffer, size_t count, loff_t& position)
{
    if (!access_ok(buffer, count))
        return -EFAULT;
    if (count == 0)
        return 0;
    read_progress progress = {.count = count, .buffer = buffer};
    do_generic_file_read(file, position, progress, copy_to_user_actor);
    return outcome_of(progress);
}

long sys_sendfile(unsigned out_fd, unsigned in_fd, user_ptr<off_t> offset, size_t count)
{
    ref<file> in = get_file_ref(in_fd);
    if (!in || !is_readable(*in))
        return -EBADF;
    inode* source = in->f_dentry->d_inode;
    if (!source || !source->i_mapping->a_ops->readpage)
        return -EINVAL;

    // The offset is needed for the lock test, but a bad pointer is reported only after the descriptors.
    off_t given = 0;
    int offset_error = offset ? get_user(given, offset) : 0;
    loff_t own_position = given;
    // With an offset from the caller, the file's own position is neither used nor moved.
    loff_t& position = offset ? own_position : in->f_pos;
    if (int error =
            offset_error ? 0 : check_mandatory_area(lock_type::read, *source, in.get(), position, count))
        return error;

    ref<file> out = get_file_ref(out_fd);
    if (int error = check_sendfile_output(out.get(), count))
        return error;
    // Comes before the report of a bad offset pointer, so a request for no bytes succeeds even
    // with one.
    if (count == 0)
        return 0;
    if (offset_error)
        return offset_error;

    read_progress progress = {.count = count, .output = out.get()};
    do_generic_file_read(*in, position, progress, send_to_file_actor);
    if (offset)
        (void)put_user(position, offset); // the bytes are sent, and the caller must learn how many
    return written_through(*out, outcome_of(progress));
}
