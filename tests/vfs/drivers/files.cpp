// Descriptor tables, the file calls, fcntl and ioctl, and select and poll, driven from inside the kernel
// on files of memory.

#include "common.h"

#include <kavro/abi/ioctl.h>
#include <kavro/abi/time.h>
#include <kavro/core/initcall.h>
#include <kavro/core/task.h>
#include <kavro/vfs/syscalls.h>
#include <support/check.h>

using namespace fixture;

namespace {

// The table grows in steps, and a closed number is the next one handed out.
void check_table_growth(dentry& entry)
{
    // Growth must leave the table object itself in place, as the sizes below are read through this
    // one reference.
    files_table& table = *current->files;
    // The steps go up to descriptor 2048, so the limit has to lie above that.
    current->rlimits[RLIMIT_NOFILE].rlim_cur = 4096;
    int first = open_descriptor(entry, O_RDONLY);
    CHECK_GE(first, 0);
    // Each step names a descriptor to reach and the slots and bitmap bits expected once it is
    // open. Descriptor 31 still fits in 32 slots, 32 is the first that needs 256, and 1024 also
    // makes the bitmap grow.
    struct {
        unsigned reached;
        unsigned slots;
        unsigned bits;
    } const steps[] = {
        {31, 32, 1024}, {32, 256, 1024}, {256, 1024, 1024}, {1024, 2048, 32768}, {2048, 4096, 32768}};
    int last = first;
    for (const auto& step : steps) {
        while (last < static_cast<int>(step.reached)) {
            last = sys_dup(first);
            // A negative answer would stay below the step's number and the loop would never end,
            // so the check gives up here.
            if (!CHECK_GT(last, 0))
                return;
        }
        CHECK_EQ(table.max_fds, step.slots);
        CHECK_EQ(table.max_fd_bits, step.bits);
    }
    // This takes 2049 as well, so the numbers from first to last + 1 are all in use before one of
    // them is closed.
    CHECK_EQ(sys_dup(first), last + 1);
    CHECK_EQ(sys_close(first + 3), 0);
    CHECK_EQ(sys_close(first + 3), -EBADF);
    CHECK_EQ(sys_dup(first), first + 3);

    // dup2 passes the limit, dup does not.
    current->rlimits[RLIMIT_NOFILE].rlim_cur = last + 2;
    // With last at 2048 the limit is 2050. Numbers up to 2049 are taken, so the lowest free one is
    // the first that the limit forbids.
    CHECK_EQ(sys_dup(first), -EMFILE);
    CHECK_EQ(sys_dup2(first, 6000), 6000);
    // Descriptor 6000 does not fit in 4096 slots, so the table doubles once more.
    CHECK_EQ(table.max_fds, 8192u);
    CHECK_EQ(sys_dup2(first, first), first);
    // The same number out of range has two answers: -EBADF from dup2, -EINVAL from F_DUPFD.
    CHECK_EQ(sys_dup2(first, 0x100000), -EBADF);
    CHECK_EQ(sys_fcntl(first, F_DUPFD, 0x100000), -EINVAL);
    current->rlimits[RLIMIT_NOFILE].rlim_cur = 0;
    CHECK_EQ(get_unused_fd(), -EMFILE);
    // The limit has to rise again, as later checks open descriptors in this same task.
    current->rlimits[RLIMIT_NOFILE].rlim_cur = 8192;

    // The number 6000 lies apart from the run and is closed by itself. That first is then handed
    // out again shows that the low numbers are free, which check_waiting relies on; it was only
    // reserved, with no file installed, so it is released and not closed.
    for (int fd = first; fd <= last + 1; fd++)
        CHECK_EQ(sys_close(fd), 0);
    CHECK_EQ(sys_close(6000), 0);
    CHECK_EQ(get_unused_fd(), first);
    release_unused_fd(first);
}

// Reads, writes and seeks on one descriptor, where each step starts from the position that the one
// before it left. The guard covers the whole function because the calls get kernel buffers in
// place of user memory.
void check_transfers(dentry& entry)
{
    kernel_access_guard kernel_buffers;
    memcpy(memory_bytes, "0123456789abcde", 15);
    // memory_read takes i_size as the end of the file, and memory_write moves it up when a write
    // ends beyond it.
    entry.d_inode->i_size = 15;
    int fd = open_descriptor(entry, O_RDWR);
    CHECK_GE(fd, 0);

    char buffer[32] = {};
    // The three buffers ask for 30 bytes and the file has 15: the first gets 10, the second 5, and
    // the short read ends the call.
    iovec three[3] = {{as_user_ptr<void>(buffer), 10},
                      {as_user_ptr<void>(buffer + 10), 10},
                      {as_user_ptr<void>(buffer + 20), 10}};
    CHECK_EQ(sys_readv(fd, as_user_ptr<const iovec>(three), 3), 15);
    CHECK_EQ(memcmp(buffer, "0123456789abcde", 15), 0);
    CHECK_EQ(sys_readv(fd, as_user_ptr<const iovec>(three), 0), 0);
    // One more than the 1024 segments that a call may name.
    CHECK_EQ(sys_readv(fd, as_user_ptr<const iovec>(three), 1025), -EINVAL);

    // More than fits on the stack, and lengths whose sum does not fit 31 bits.
    iovec many[9];
    for (iovec& each : many)
        each = {as_user_ptr<void>(buffer), 1};
    // The first readv left the position at the end of the file, where a read would give 0.
    CHECK_EQ(sys_lseek(fd, 0, SEEK_SET), 0);
    CHECK_EQ(sys_readv(fd, as_user_ptr<const iovec>(many), 9), 9);
    // Each length fits by itself, but the sum is 0x80000000, one more than a signed 32-bit result
    // can hold.
    iovec huge[2] = {{as_user_ptr<void>(buffer), 0x40000000}, {as_user_ptr<void>(buffer), 0x40000000}};
    CHECK_EQ(sys_readv(fd, as_user_ptr<const iovec>(huge), 2), -EINVAL);
    iovec too_long[1] = {{as_user_ptr<void>(buffer), 0x80000000}};
    CHECK_EQ(sys_writev(fd, as_user_ptr<const iovec>(too_long), 1), -EINVAL);

    // Seeking: the version moves only with the position.
    file& opened = *current->files->file_at(fd);
    // The file is 15 bytes long, so -20 from the end would be position -5 and is refused, while -5
    // gives 10. A position far past the end is allowed.
    CHECK_EQ(sys_lseek(fd, 3, SEEK_SET), 3);
    u32 version = opened.f_version;
    CHECK_EQ(sys_lseek(fd, 0, SEEK_CUR), 3);
    CHECK_EQ(opened.f_version, version);
    CHECK_EQ(sys_lseek(fd, 0, 3), -EINVAL);
    CHECK_EQ(sys_lseek(fd, -20, SEEK_END), -EINVAL);
    CHECK_EQ(sys_lseek(fd, -5, SEEK_END), 10);
    CHECK_EQ(sys_lseek(fd, 0x7fffffff, SEEK_SET), 0x7fffffff);
    // 0x7fffffff + 1 does not fit the 32-bit result of lseek; llseek stores its 64-bit answer
    // through a pointer instead.
    CHECK_EQ(sys_lseek(fd, 1, SEEK_CUR), -EOVERFLOW);
    loff_t reached = 0;
    // The high word 1 and the low word 5 make 0x100000005.
    CHECK_EQ(sys_llseek(fd, 1, 5, as_user_ptr(&reached), SEEK_SET), 0);
    CHECK_EQ(reached, 0x100000005ll);

    // pread and pwrite leave the position alone.
    CHECK_EQ(sys_lseek(fd, 2, SEEK_SET), 2);
    CHECK_EQ(sys_pread(fd, as_user_ptr(buffer), 4, 10), 4);
    CHECK_EQ(memcmp(buffer, "abcd", 4), 0);
    CHECK_EQ(sys_pread(fd, as_user_ptr(buffer), 4, -1), -EINVAL);
    // Two bytes at offset 20 end at 22, which becomes the size. The position is still 2, so the
    // plain write that follows replaces the bytes "23".
    CHECK_EQ(sys_pwrite(fd, as_user_ptr<const char>("XY"), 2, 20), 2);
    CHECK_EQ(entry.d_inode->i_size, 22);
    CHECK_EQ(opened.f_pos, 2);
    CHECK_EQ(sys_write(fd, as_user_ptr<const char>("zz"), 2), 2);
    CHECK_EQ(memcmp(memory_bytes, "01zz", 4), 0);
    CHECK_EQ(sys_close(fd), 0);

    // Access mode 3 opens a file that may be neither read nor written.
    int neither = open_descriptor(entry, 3);
    CHECK_GE(neither, 0);
    CHECK_EQ(sys_read(neither, as_user_ptr(buffer), 1), -EBADF);
    CHECK_EQ(sys_write(neither, as_user_ptr<const char>("x"), 1), -EBADF);
    CHECK_EQ(sys_close(neither), 0);
    int read_only = open_descriptor(entry, O_RDONLY);
    CHECK_EQ(sys_write(read_only, as_user_ptr<const char>("x"), 1), -EBADF);
    CHECK_EQ(sys_close(read_only), 0);
}

// A running total that is not reset, so the checks compare it with 1 and then 2.
int fasync_calls;
// What counting_fasync returns; a negative error here plays a file that refuses notification.
int fasync_answer;

// Registers nobody for signals: it only counts the calls and gives the chosen answer, which shows
// when the kernel calls the operation and what it does with a refusal.
int counting_fasync(int, file&, bool)
{
    fasync_calls++;
    return fasync_answer;
}

constinit const file_operations notifying_operations = {
    .read = memory_read,
    .fasync = counting_fasync,
};

// fcntl and ioctl on one descriptor. It makes an entry of its own because the shared one has no
// fasync operation, and its size of 250 is what FIONREAD is measured against below.
void check_controls()
{
    kernel_access_guard kernel_buffers;
    ref<dentry> entry = memory_file(250, notifying_operations);
    if (!entry) {
        CHECK(entry);
        return;
    }
    int fd = open_descriptor(*entry, O_RDONLY | O_CREAT | O_SYNC);
    CHECK_GE(fd, 0);
    // O_CREAT matters only while opening and is not kept in the flags; O_RDONLY is zero, so O_SYNC
    // is all that remains.
    CHECK_EQ(sys_fcntl(fd, F_GETFL, 0), O_SYNC);

    // Only append, non-blocking and asynchronous can change; FASYNC reaches the file once.
    CHECK_EQ(sys_fcntl(fd, F_SETFL, O_NONBLOCK | O_RDWR), 0);
    // O_RDWR was passed too but is ignored: the access mode stays as it was opened.
    CHECK_EQ(sys_fcntl(fd, F_GETFL, 0), O_SYNC | O_NONBLOCK);
    CHECK_EQ(sys_fcntl(fd, F_SETFL, FASYNC), 0);
    CHECK_EQ(sys_fcntl(fd, F_SETFL, FASYNC), 0);
    CHECK_EQ(fasync_calls, 1);
    // Clearing the flag is a change as well and gives the second call, while setting it twice gave
    // only one.
    CHECK_EQ(sys_fcntl(fd, F_SETFL, 0), 0);
    CHECK_EQ(fasync_calls, 2);
    fasync_answer = -ENOMEM;
    // When the file refuses, the flag must stay clear, or F_GETFL would report a notification that
    // was not set up. FIOASYNC has to keep the same rule.
    CHECK_EQ(sys_fcntl(fd, F_SETFL, FASYNC), -ENOMEM);
    CHECK_EQ(sys_fcntl(fd, F_GETFL, 0) & FASYNC, 0);
    int on = 1;
    CHECK_EQ(sys_ioctl(fd, FIOASYNC, reinterpret_cast<unsigned long>(&on)), -ENOMEM);
    CHECK_EQ(sys_fcntl(fd, F_GETFL, 0) & FASYNC, 0);
    fasync_answer = 0;
    CHECK_EQ(sys_ioctl(fd, FIOASYNC, reinterpret_cast<unsigned long>(&on)), 0);
    CHECK_EQ(sys_fcntl(fd, F_GETFL, 0) & FASYNC, FASYNC);

    // Close-on-exec belongs to the descriptor and has its own calls; FIONCLEX clears what F_SETFD
    // set.
    CHECK_EQ(sys_fcntl(fd, F_GETFD, 0), 0);
    CHECK_EQ(sys_fcntl(fd, F_SETFD, FD_CLOEXEC), 0);
    CHECK_EQ(sys_fcntl(fd, F_GETFD, 0), 1);
    CHECK_EQ(sys_ioctl(fd, FIONCLEX, 0), 0);
    CHECK_EQ(sys_fcntl(fd, F_GETFD, 0), 0);
    CHECK_EQ(sys_fcntl(fd, F_SETSIG, SIGRTMAX - 2), 0);
    // The refused numbers must leave the last accepted signal in place, as F_GETSIG shows.
    CHECK_EQ(sys_fcntl(fd, F_SETSIG, SIGRTMAX), -EINVAL);
    CHECK_EQ(sys_fcntl(fd, F_SETSIG, SIGRTMAX + 1), -EINVAL);
    CHECK_EQ(sys_fcntl(fd, F_GETSIG, 0), SIGRTMAX - 2);
    // A negative owner names a process group, so -7 read back is an answer here and not an error.
    CHECK_EQ(sys_fcntl(fd, F_SETOWN, -7), 0);
    CHECK_EQ(sys_fcntl(fd, F_GETOWN, 0), -7);
    CHECK_EQ(sys_fcntl(fd, 99, 0), -EINVAL);

    int unread = 0;
    // FIONREAD on a regular file gives size less position: 250 - 100 = 150.
    CHECK_EQ(sys_lseek(fd, 100, SEEK_SET), 100);
    CHECK_EQ(sys_ioctl(fd, FIONREAD, reinterpret_cast<unsigned long>(&unread)), 0);
    CHECK_EQ(unread, 150);
    // The block size comes from a volume, and this file is on none.
    CHECK_EQ(sys_ioctl(fd, FIGETBSZ, reinterpret_cast<unsigned long>(&unread)), -EBADF);
    constexpr unsigned unknown_request = 0x1234;
    CHECK_EQ(sys_ioctl(fd, unknown_request, 0), -ENOTTY);
    CHECK_EQ(sys_ioctl(999, FIONREAD, 0), -EBADF);
    CHECK_EQ(sys_close(fd), 0);
}

void check_waiting(dentry& entry)
{
    kernel_access_guard kernel_buffers;
    int fd = open_descriptor(entry, O_RDWR);
    CHECK_GE(fd, 0);
    // Counts on no descriptor being open above fd. Both numbers must also be below 32, since each
    // set here is a single 32-bit word; the earlier checks see to that by closing what they
    // opened.
    int closed = fd + 1;

    // A file without a poll operation is always ready, so neither call sleeps.
    u32 readable = 1u << fd, writable = 1u << fd, exceptional = 1u << fd;
    timeval limit = {5, 0};
    // The answer counts bits over the three sets, not descriptors: one readable and one writable
    // make 2. No time was slept, so the limit comes back whole.
    CHECK_EQ(sys_select(fd + 1, as_user_ptr(&readable), as_user_ptr(&writable), as_user_ptr(&exceptional),
                        as_user_ptr(&limit)),
             2);
    CHECK_EQ(readable, 1u << fd);
    CHECK_EQ(writable, 1u << fd);
    CHECK_EQ(exceptional, 0u);
    CHECK_EQ(limit.tv_sec, 5);

    readable = 1u << closed;
    // One closed descriptor in a set fails the whole call, whereas poll below reports it in that
    // record alone.
    CHECK_EQ(sys_select(closed + 1, as_user_ptr(&readable), nullptr, nullptr, nullptr), -EBADF);
    limit = {-1, 0};
    CHECK_EQ(sys_select(0, nullptr, nullptr, nullptr, as_user_ptr(&limit)), -EINVAL);
    CHECK_EQ(sys_select(-1, nullptr, nullptr, nullptr, nullptr), -EINVAL);
    // A time of zero asks once and never sleeps.
    limit = {0, 0};
    CHECK_EQ(sys_select(0, nullptr, nullptr, nullptr, as_user_ptr(&limit)), 0);
    // Microseconds are not bounded: a sum past 31 bits means no limit, not a negative time.
    readable = 1u << fd;
    // At 100 ticks a second the seconds give 2147483400 ticks and the microseconds about 214749
    // more, which passes 0x7fffffff. The wait becomes the longest one, 0x7fffffff ticks, and that
    // reads back as 21474836 seconds.
    limit = {21474834, 0x7fffffff};
    CHECK_EQ(sys_select(fd + 1, as_user_ptr(&readable), nullptr, nullptr, as_user_ptr(&limit)), 1);
    CHECK_EQ(limit.tv_sec, 21474836);

    // The 0x5555 shows whether revents is really written. A negative descriptor is skipped with
    // revents cleared, and a closed one counts as an answer, so the result is 2. The endless
    // timeout does no harm because something is ready at once.
    pollfd records[3] = {{fd, POLLIN | POLLPRI, 0x5555}, {-1, POLLIN, 0x5555}, {closed, POLLIN, 0}};
    CHECK_EQ(sys_poll(as_user_ptr(records), 3, -1), 2);
    CHECK_EQ(records[0].revents, POLLIN);
    CHECK_EQ(records[1].revents, 0);
    CHECK_EQ(records[2].revents, POLLNVAL);
    // The bound is the table's present size, which check_table_growth has raised, so it is read
    // and not written as a number.
    CHECK_EQ(sys_poll(as_user_ptr(records), current->files->max_fds + 1, 0), -EINVAL);
    CHECK_EQ(sys_close(fd), 0);
}

// Select with a timeout sleeps for it, and hands back what is left.
void check_select_timeout()
{
    kernel_access_guard kernel_buffers;
    // 30000 microseconds are 3 ticks. The bounds of 2 and 4 leave room for a tick already under
    // way at the start and for a late wakeup; the unsigned difference also holds when jiffies
    // wraps.
    timeval limit = {0, 30000};
    u32 start = jiffies;
    CHECK_EQ(sys_select(0, nullptr, nullptr, nullptr, as_user_ptr(&limit)), 0);
    CHECK_GE(jiffies - start, 2u);
    CHECK_LE(jiffies - start, 4u);
    CHECK_EQ(limit.tv_sec, 0);
    CHECK_EQ(limit.tv_usec, 0);
}

// The checks share one entry and one descriptor table, so each closes what it opened before the
// next begins. checks_done is called on both ways out, so a failed allocation also ends the run.
void run_file_checks()
{
    ref<dentry> entry = memory_file(15);
    if (!CHECK(entry)) {
        checks_done(1);
        return;
    }
    check_table_growth(*entry);
    check_transfers(*entry);
    check_controls();
    check_waiting(*entry);
    check_select_timeout();
    checks_done();
}

} // namespace

INITCALL(run_file_checks);
