// Pipes and FIFOs, from inside the kernel: the ring's rules, and several writers on one pipe or FIFO whose
// records must arrive whole and complete.
#include "memory_volume.h"

#include <asm/thread_state.h>
#include <kavro/abi/ioctl.h>
#include <kavro/abi/sched.h>
#include <kavro/core/initcall.h>
#include <kavro/core/sched.h>
#include <kavro/lib/format.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/syscalls.h>
#include <support/check.h>

namespace {

using namespace memory_volume;

volume main_volume;

// The descriptor must be open in the current task's table, since the pointer found is dereferenced
// unchecked.
file& file_of(int fd)
{
    return *current->files->file_at(fd);
}

long write_bytes(int fd, const void* bytes, size_t count)
{
    return sys_write(fd, as_user_ptr(static_cast<const char*>(bytes)), count);
}

long read_bytes(int fd, void* bytes, size_t count)
{
    return sys_read(fd, as_user_ptr(static_cast<char*>(bytes)), count);
}

// Calls the driver's poll directly with no poll table, so the checks get the mask as it stands
// now.
unsigned poll_mask(int fd)
{
    file& opened = file_of(fd);
    return opened.f_op->poll(opened, nullptr);
}

// A byte of a stream, for checking that nothing was lost, doubled or reordered.
u8 pattern(u32 at)
{
    // The low byte of at * 7 alone repeats every 256 bytes; adding at >> 8 shifts each block, so
    // pattern(0) is 0 but pattern(256) is 1. Data displaced by a whole block therefore still
    // mismatch.
    return static_cast<u8>(at * 7 + (at >> 8));
}

// What the writer threads share with the checks; a finished thread sleeps for good.
struct shared_pipe {
    int fd = -1;
    int finished = 0;
    wait_queue done;
};

shared_pipe traffic;

// The queue is a local that no other code can reach, so nothing wakes it on purpose; the loop
// covers sleep_on returning anyway.
[[noreturn]] void idle_forever()
{
    wait_queue never;
    for (;;)
        sleep_on(never);
}

char ring[2 * PAGE_SIZE];
char back[2 * PAGE_SIZE];

void check_ring_rules()
{
    int fds[2] = {-1, -1};
    CHECK_EQ(create_pipe(fds), 0);
    CHECK_NE(fds[0], fds[1]);
    int reader = fds[0], writer = fds[1];

    for (u32 i = 0; i < sizeof ring; i++)
        ring[i] = pattern(i);
    // The mask follows the ring and not the direction of the end: the read end of an empty pipe
    // reports writable. As soon as bytes are queued it reports readable instead.
    CHECK_EQ(poll_mask(reader), POLLOUT | POLLWRNORM);
    CHECK_EQ(write_bytes(writer, ring, PAGE_SIZE), long(PAGE_SIZE));
    CHECK_EQ(poll_mask(reader), POLLIN | POLLRDNORM);
    u32 queued = 0;
    CHECK_EQ(sys_ioctl(reader, FIONREAD, reinterpret_cast<unsigned long>(&queued)), 0);
    CHECK_EQ(queued, PAGE_SIZE);

    // From here on a call that would have to wait returns -EAGAIN; this thread holds both ends, so
    // a real sleep would never end.
    file_of(writer).f_flags |= O_NONBLOCK;
    file_of(reader).f_flags |= O_NONBLOCK;
    CHECK_EQ(write_bytes(writer, ring, 1), -EAGAIN);
    CHECK_EQ(read_bytes(reader, back, 50), 50);
    CHECK_EQ(memcmp(back, ring, 50), 0);
    // A write that must go whole waits for room; a longer one takes what there is.
    CHECK_EQ(write_bytes(writer, ring + PAGE_SIZE, 100), -EAGAIN);
    // 50 bytes were read from a full ring, so 50 are free: too few for the 100-byte write, which
    // must go whole, while the 5000-byte one is cut to 50.
    CHECK_EQ(write_bytes(writer, ring + PAGE_SIZE, 5000), 50);
    // The ring now wraps: its data run past the page's end and on from its start.
    CHECK_EQ(read_bytes(reader, back, sizeof back), long(PAGE_SIZE));
    // The queue held ring[50] up to the page end plus 50 bytes from ring + PAGE_SIZE, which is one
    // unbroken run in the source buffer.
    CHECK_EQ(memcmp(back, ring + 50, PAGE_SIZE), 0);
    // Empty with a writer still open gives -EAGAIN; the same read gives 0, end of file, once the
    // writer has closed.
    CHECK_EQ(read_bytes(reader, back, 10), -EAGAIN);

    for (int round = 0; round < 3; round++) {
        CHECK_EQ(write_bytes(writer, ring, 3000), 3000);
        CHECK_EQ(read_bytes(reader, back, 3000), 3000);
        CHECK_EQ(memcmp(back, ring, 3000), 0);
    }

    file& read_end = file_of(reader);
    // The pipe accepts only the file's own position. The write check below passes f_pos itself, so
    // its -EBADF comes from the direction of the end and not from the offset.
    loff_t elsewhere = 0;
    CHECK_EQ(read_end.f_op->read(read_end, as_user_ptr(back), 1, elsewhere), -ESPIPE);
    CHECK_EQ(sys_lseek(reader, 0, 0), -ESPIPE);
    CHECK_EQ(read_end.f_op->write(read_end, as_user_ptr(static_cast<const char*>(ring)), 1, read_end.f_pos),
             -EBADF);
    constexpr unsigned unknown_request = 0x1234;
    CHECK_EQ(sys_ioctl(reader, unknown_request, 0), -EINVAL);
    // A zero-length read succeeds even here, where the ring is empty and a longer read would get
    // -EAGAIN.
    CHECK_EQ(read_bytes(reader, back, 0), 0);

    inode& node = inode_of(read_end);
    CHECK_EQ(node.i_writecount, 1);
    CHECK_EQ(write_bytes(writer, "tail", 4), 4);
    CHECK_EQ(sys_close(writer), 0);
    CHECK_EQ(node.i_writecount, 0);
    // Hang-up is reported beside the readable bits, because the four queued bytes outlive the
    // writer and must still be delivered before end of file.
    CHECK_EQ(poll_mask(reader), POLLIN | POLLRDNORM | POLLHUP);
    CHECK_EQ(read_bytes(reader, back, 10), 4);
    CHECK_EQ(read_bytes(reader, back, 10), 0);
    CHECK_EQ(sys_close(reader), 0);
}

// Carries the arguments and the result of blocked_writer. It must be filled in before the thread
// starts, and written is valid only once traffic.finished has been raised.
struct waiting_write {
    int fd = -1;
    size_t size = 0;
    long written = 0;
};

waiting_write pending_write;

int blocked_writer(void*);

// Returns -1 when the ioctl fails, so a failure can't pass for an empty ring.
long queued_bytes(int fd)
{
    u32 queued = 0;
    return sys_ioctl(fd, FIONREAD, reinterpret_cast<unsigned long>(&queued)) ? -1 : long(queued);
}

// Comes back even if the other thread is still asleep in its write, which the callers need in
// order to look at a writer that is stuck; wait_until would hang there.
void let_others_run()
{
    for (int i = 0; i < 8; i++)
        yield_processor();
}

// A write that must go whole waits for room for all of it; a longer one starts at the first free byte.
void check_waiting_writes()
{
    int fds[2];
    CHECK_EQ(create_pipe(fds), 0);
    // One queued byte leaves PAGE_SIZE - 1 free, one short of what the next write needs.
    CHECK_EQ(write_bytes(fds[1], "x", 1), 1);
    pending_write = {.fd = fds[1], .size = PAGE_SIZE};
    traffic.finished = 0;
    CHECK_GT(kernel_thread(blocked_writer, nullptr, CLONE_VM | CLONE_FS | CLONE_FILES), 0);
    let_others_run();
    // Still one byte queued: the waiting writer has not put in a partial piece. Reading that byte
    // frees the whole page and lets it finish.
    CHECK_EQ(queued_bytes(fds[0]), 1);
    CHECK_EQ(read_bytes(fds[0], back, 1), 1);
    wait_until(traffic.done, [] { return traffic.finished == 1; });
    CHECK_EQ(pending_write.written, long(PAGE_SIZE));
    CHECK_EQ(queued_bytes(fds[0]), long(PAGE_SIZE));

    // The page from the first write stays queued on purpose, so this writer starts against a full
    // ring.
    pending_write = {.fd = fds[1], .size = PAGE_SIZE + 1};
    traffic.finished = 0;
    CHECK_GT(kernel_thread(blocked_writer, nullptr, CLONE_VM | CLONE_FS | CLONE_FILES), 0);
    let_others_run();
    CHECK_EQ(read_bytes(fds[0], back, 1), 1);
    let_others_run();
    // The one byte just freed was refilled at once, yet the writer is not finished: PAGE_SIZE of
    // its bytes are still to come.
    CHECK_EQ(queued_bytes(fds[0]), long(PAGE_SIZE));
    CHECK_EQ(traffic.finished, 0);
    size_t drained = 0;
    // What remains is the first page plus PAGE_SIZE + 1 bytes, less the one read above: exactly
    // two pages. The write end stays open, so reading past that count would sleep.
    while (drained < 2 * PAGE_SIZE) {
        long got = read_bytes(fds[0], back, sizeof back);
        if (got <= 0)
            break;
        drained += got;
    }
    CHECK_EQ(drained, 2 * PAGE_SIZE);
    wait_until(traffic.done, [] { return traffic.finished == 1; });
    CHECK_EQ(pending_write.written, long(PAGE_SIZE + 1));
    CHECK_EQ(sys_close(fds[0]), 0);
    CHECK_EQ(sys_close(fds[1]), 0);
}

// Several writers, each sending records that name it and count up; the reader takes them in odd sizes.
struct record {
    u32 writer;
    u32 sequence;
    u8 payload[292];
};

constexpr int writer_count = 3;
constexpr u32 records_per_writer = 150;

// The payload depends on both header fields, so the reader can rebuild the expected record from
// the header alone; writer 2, sequence 5 starts at pattern(2005).
void fill_record(record& made, u32 writer, u32 sequence)
{
    made.writer = writer;
    made.sequence = sequence;
    for (u32 i = 0; i < sizeof made.payload; i++)
        made.payload[i] = pattern(writer * 1000 + sequence + i);
}

int record_writer(void* argument)
{
    // The argument is the writer's number itself, cast to a pointer.
    u32 writer = reinterpret_cast<uintptr_t>(argument);
    record made;
    for (u32 sequence = 0; sequence < records_per_writer; sequence++) {
        fill_record(made, writer, sequence);
        CHECK_EQ(write_bytes(traffic.fd, &made, sizeof made), long(sizeof made));
        // Each writer yields at its own points, writer 0 after records 0, 16, 32 and writer 1
        // after 1, 17, 33, which helps to interleave them.
        if (sequence % 16 == writer)
            yield_processor();
    }
    traffic.finished++;
    wake_queue(traffic.done);
    idle_forever();
}

// Reads whole records back in pieces of changing size and checks each.
void read_records(int fd)
{
    u32 next[writer_count] = {};
    u32 torn = 0, out_of_order = 0;
    // Fewer than 300 bytes are held after the inner loop, so there is always room for over half
    // the buffer and the read size never drops to zero.
    static u8 pending[sizeof(record) * 2];
    size_t held = 0;
    u32 total = 0, step = 0;
    while (total < writer_count * records_per_writer) {
        // Sizes run 1, 38, 75 and so on, staying within 1 to 500, so reads end at shifting places
        // inside records.
        size_t want = 1 + (step++ * 37) % 500;
        long got = read_bytes(fd, pending + held, min(want, sizeof pending - held));
        if (got <= 0) {
            CHECK_GT(got, 0);
            return;
        }
        held += got;
        while (held >= sizeof(record)) {
            record seen;
            memcpy(&seen, pending, sizeof seen);
            memmove(pending, pending + sizeof seen, held - sizeof seen);
            held -= sizeof seen;
            record expected;
            // A bad writer number would index past the end of next, so such a record is counted as
            // torn and goes no further.
            if (seen.writer >= writer_count) {
                torn++;
                continue;
            }
            fill_record(expected, seen.writer, seen.sequence);
            if (memcmp(&seen, &expected, sizeof seen) != 0)
                torn++;
            if (seen.sequence != next[seen.writer])
                out_of_order++;
            // Resynchronises on what was seen, so one missing record counts as one error and not
            // as one for each record after it.
            next[seen.writer] = seen.sequence + 1;
            total++;
        }
    }
    CHECK_EQ(torn, 0u);
    CHECK_EQ(out_of_order, 0u);
    for (u32 each : next)
        CHECK_EQ(each, records_per_writer);
    CHECK_EQ(held, 0u);
}

// Reads on the calling thread and returns only when all writers have finished, so the caller may
// then close the descriptor. Overwrites both traffic.fd and traffic.finished.
void run_writers(int fd, int read_fd)
{
    traffic.fd = fd;
    traffic.finished = 0;
    for (int writer = 0; writer < writer_count; writer++)
        CHECK_GT(
            kernel_thread(record_writer, reinterpret_cast<void*>(writer), CLONE_VM | CLONE_FS | CLONE_FILES),
            0);
    read_records(read_fd);
    wait_until(traffic.done, [] { return traffic.finished == writer_count; });
}

void check_writers_on_pipe()
{
    int fds[2];
    CHECK_EQ(create_pipe(fds), 0);
    run_writers(fds[1], fds[0]);
    CHECK_EQ(poll_mask(fds[0]), POLLOUT | POLLWRNORM);
    // The writer threads share this descriptor table through CLONE_FILES, so this one close
    // removes the last write end and the next read sees end of file.
    CHECK_EQ(sys_close(fds[1]), 0);
    char byte;
    CHECK_EQ(read_bytes(fds[0], &byte, 1), 0);
    CHECK_EQ(sys_close(fds[0]), 0);
}

int blocked_writer(void*)
{
    pending_write.written = write_bytes(pending_write.fd, ring, pending_write.size);
    traffic.finished++;
    wake_queue(traffic.done);
    idle_forever();
}

// One write far larger than the ring arrives in order while the reader takes it piecemeal.
int long_writer(void* argument)
{
    int fd = reinterpret_cast<uintptr_t>(argument);
    // Static because over five pages is too much for a kernel stack.
    static u8 stream[5 * PAGE_SIZE + 123];
    for (u32 i = 0; i < sizeof stream; i++)
        stream[i] = pattern(i);
    CHECK_EQ(write_bytes(fd, stream, sizeof stream), long(sizeof stream));
    traffic.finished++;
    wake_queue(traffic.done);
    idle_forever();
}

void check_long_write()
{
    int fds[2];
    CHECK_EQ(create_pipe(fds), 0);
    traffic.finished = 0;
    CHECK_GT(kernel_thread(long_writer, reinterpret_cast<void*>(fds[1]), CLONE_VM | CLONE_FS | CLONE_FILES),
             0);
    u32 at = 0, wrong = 0;
    while (at < 5 * PAGE_SIZE + 123) {
        long got = read_bytes(fds[0], back, 1000);
        if (got <= 0)
            break;
        // The cast matters where char is signed: a byte of 0x80 or more would otherwise turn
        // negative and never equal the pattern.
        for (long i = 0; i < got; i++)
            wrong += static_cast<u8>(back[i]) != pattern(at + i);
        at += got;
    }
    CHECK_EQ(at, 5 * PAGE_SIZE + 123);
    CHECK_EQ(wrong, 0u);
    wait_until(traffic.done, [] { return traffic.finished == 1; });
    CHECK_EQ(sys_close(fds[1]), 0);
    CHECK_EQ(sys_close(fds[0]), 0);
}

// Returns the new descriptor or the negative error from the open; the table takes over the file
// reference.
int open_fd(const char* path, unsigned flags)
{
    result<ref<file>> opened = filp_open(path, flags, 0);
    if (!opened)
        return opened.error();
    int fd = get_unused_fd();
    install_fd(fd, opened.take());
    return fd;
}

// Opens without O_NONBLOCK, so it meets the reader's open. The descriptor stays open in the shared
// table and is handed over in traffic.fd.
int fifo_writer(void* argument)
{
    int fd = open_fd(static_cast<const char*>(argument), O_WRONLY);
    CHECK_GE(fd, 0);
    traffic.fd = fd;
    traffic.finished++;
    wake_queue(traffic.done);
    idle_forever();
}

void check_fifo()
{
    CHECK_EQ(sys_mknod(as_user_ptr("/fifo"), S_IFIFO | 0666, 0), 0);
    ref<dentry> entry = lookup_dentry("/fifo", nullptr, {}).take();
    inode& node = *entry->d_inode;
    CHECK(node.i_fop == &fifo_default_fops);

    CHECK_EQ(open_fd("/fifo", O_WRONLY | O_NONBLOCK), -ENXIO);
    // The refused open must leave no pipe state behind on the inode.
    CHECK(!node.i_pipe);
    int reader = open_fd("/fifo", O_RDONLY | O_NONBLOCK);
    CHECK_GE(reader, 0);
    // No hang-up yet, although there is no writer: POLLHUP shows only after one has come and gone,
    // as checked below.
    CHECK_EQ(poll_mask(reader), POLLOUT | POLLWRNORM);
    int writer = open_fd("/fifo", O_WRONLY | O_NONBLOCK);
    CHECK_GE(writer, 0);
    // Cleared first so that the mark seen afterwards can only come from the write, which changes
    // i_size, the fill count.
    node.i_state.clear(inode_state::dirty);
    CHECK_EQ(write_bytes(writer, "0123456789", 10), 10);
    CHECK(node.i_state.has(inode_state::dirty));
    CHECK_EQ(node.i_size, 10);
    CHECK_EQ(sys_close(writer), 0);
    CHECK_EQ(poll_mask(reader), POLLIN | POLLRDNORM | POLLHUP);
    CHECK_EQ(read_bytes(reader, back, 4), 4);
    // What is left goes with the last end, and so does the count.
    CHECK_EQ(sys_close(reader), 0);
    CHECK(!node.i_pipe);
    CHECK_EQ(node.i_size, 0);

    // Opening for both directions supplies reader and writer at once, so even a blocking open
    // returns without a partner.
    int both = open_fd("/fifo", O_RDWR);
    CHECK_GE(both, 0);
    CHECK_EQ(write_bytes(both, "ab", 2), 2);
    CHECK_EQ(read_bytes(both, back, 2), 2);
    CHECK_EQ(sys_close(both), 0);

    // On a read-only volume the fill count never marks the inode for writing.
    main_volume.sb.s_flags |= MS_RDONLY;
    node.i_state.clear(inode_state::dirty);
    both = open_fd("/fifo", O_RDWR);
    CHECK_EQ(write_bytes(both, "abc", 3), 3);
    CHECK(!node.i_state.has(inode_state::dirty));
    // Three bytes are still queued, so this close takes the count from 3 to 0, a second change
    // that must not dirty the inode.
    CHECK_EQ(sys_close(both), 0);
    CHECK(!node.i_state.has(inode_state::dirty));
    CHECK_EQ(node.i_size, 0);
    main_volume.sb.s_flags &= ~MS_RDONLY;

    // A reader that will wait sleeps until a writer comes; then several writers share the FIFO.
    traffic.finished = 0;
    // The thread has to exist before the blocking open below, which would otherwise wait for a
    // writer that nobody starts.
    CHECK_GT(kernel_thread(fifo_writer, const_cast<char*>("/fifo"), CLONE_VM | CLONE_FS | CLONE_FILES), 0);
    reader = open_fd("/fifo", O_RDONLY);
    CHECK_GE(reader, 0);
    wait_until(traffic.done, [] { return traffic.finished == 1; });
    // Read only after finished reached 1, since the thread stores the descriptor before raising
    // the count.
    int fifo_write_fd = traffic.fd;
    run_writers(fifo_write_fd, reader);
    CHECK_EQ(sys_close(fifo_write_fd), 0);
    CHECK_EQ(read_bytes(reader, back, 1), 0);
    CHECK_EQ(sys_close(reader), 0);
    CHECK(!node.i_pipe);
}

BOOT_CODE void vfs_pipe_checks()
{
    CHECK(set_up(main_volume, make_dev(7, 4)));
    fs_context& fs = *current->fs;
    // Root and working directory each get a reference of their own, detached into the raw pointer.
    // This must precede check_fifo, whose "/fifo" is resolved from the root.
    fs.root = share_ref(main_volume.root).detach();
    fs.cwd = share_ref(main_volume.root).detach();

    check_ring_rules();
    check_waiting_writes();
    check_writers_on_pipe();
    check_long_write();
    check_fifo();
    checks_done();
}

INITCALL(vfs_pipe_checks);

} // namespace
