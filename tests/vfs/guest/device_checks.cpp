// A block device file at its end and with bad buffers, mandatory locks that appends and huge counts must
// respect, and select and poll that cannot store their answers.
#include <kavro/abi/block.h>
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/child.h>

namespace {

constexpr long device_size = 1024 * 1024;
char buffer[8192];
char copy[8192];

long raw_read(int fd, long address, long count)
{
    return kernel_call(call_number::read, fd, address, count);
}

long raw_write(int fd, long address, long count)
{
    return kernel_call(call_number::write, fd, address, count);
}

void check_device_file()
{
    int fd = open("/dev/hda", O_RDWR);
    CHECK_GE(fd, 0);
    // The driver answers the device's own requests.
    long sectors = 0;
    CHECK_EQ(ioctl(fd, BLKGETSIZE, long(&sectors)), 0);
    CHECK_EQ(sectors, device_size / 512);
    CHECK_EQ(lseek(fd, device_size, SEEK_SET), device_size);
    CHECK_EQ(read(fd, buffer, 10), 0);
    CHECK_EQ(lseek(fd, device_size - 4, SEEK_SET), device_size - 4);
    CHECK_EQ(read(fd, buffer, 10), 4);
    CHECK_EQ(lseek(fd, device_size, SEEK_SET), device_size);
    CHECK_EQ(raw_write(fd, long(buffer), 10), -ENOSPC);
    CHECK_EQ(lseek(fd, device_size - 4, SEEK_SET), device_size - 4);
    CHECK_EQ(write(fd, buffer, 10), 4);

    // A bad buffer fails the call and leaves the device as it was.
    for (int i = 0; i < 1024; i++)
        buffer[i] = char(i * 3);
    CHECK_EQ(pwrite(fd, buffer, 1024, 8192), 1024);
    CHECK_EQ(lseek(fd, 8192, SEEK_SET), 8192);
    CHECK_EQ(raw_write(fd, 0x10, 1024), -EFAULT);
    CHECK_EQ(lseek(fd, 0, SEEK_SET), 0);
    CHECK_EQ(raw_read(fd, 0x10, 1024), -EFAULT);
    CHECK_EQ(pread(fd, copy, 1024, 8192), 1024);
    CHECK_EQ(memcmp(copy, buffer, 1024), 0);

    // A whole block is written without reading it; part of one is read first. The scenario looks.
    CHECK_EQ(pwrite(fd, buffer, 1024, 100 * 1024), 1024);
    CHECK_EQ(pwrite(fd, buffer, 10, 200 * 1024 + 5), 10);
    CHECK_EQ(fsync(fd), 0);
    close(fd);

    // Synchronous, and stopped by the end of the device: what was written is on the disk all the same.
    fd = open("/dev/hda", O_RDWR | O_SYNC);
    for (int i = 0; i < 4096; i++)
        buffer[i] = char('A' + i % 23);
    CHECK_EQ(lseek(fd, device_size - 2048, SEEK_SET), device_size - 2048);
    CHECK_EQ(write(fd, buffer, 4096), 2048);
    close(fd);
}

// The mount call's own checks. The root's card again is refused before the card is looked at, so that
// what the root has cached survives.
void check_mount_calls()
{
    CHECK_EQ(kernel_call(call_number::mount, long("/dev/hdc"), long("/mnt"), long("ext2"), MS_MGC_VAL, 0),
             -EBUSY);
    CHECK_EQ(kernel_call(call_number::mount, long("/dev/hda"), long("/mnt"), 0, MS_MGC_VAL, 0), -EINVAL);
    CHECK_EQ(kernel_call(call_number::mount, long("/locked"), long("/mnt"), long("ext2"), MS_MGC_VAL, 0),
             -ENOTBLK);
    CHECK_EQ(kernel_call(call_number::mount, long("/dev/hda"), long("/mnt"), long("nosuchfs"), MS_MGC_VAL, 0),
             -ENODEV);
    CHECK_EQ(kernel_call(call_number::mount, long("/dev/hda"), long("/mnt"), long("ext2"), MS_RDONLY, 0),
             -EINVAL);
    CHECK_EQ(kernel_call(call_number::mount, long("/dev/hda"), long("/mnt"), long("ext2"), MS_MGC_VAL, 0x10),
             -EFAULT);
    CHECK_EQ(kernel_call(call_number::umount, long("/mnt")), -EINVAL);
    pid_t child = fork();
    if (child == 0) {
        CHECK_EQ(setuid(1000), 0);
        CHECK_EQ(kernel_call(call_number::mount, long("/dev/hda"), long("/mnt"), long("ext2"), MS_MGC_VAL, 0),
                 -EPERM);
        CHECK_EQ(kernel_call(call_number::umount, long("/")), -EPERM);
        _exit(0);
    }
    int status = -1;
    CHECK_EQ(waitpid(child, &status, 0), child);

    // The root still writes.
    int fd = open("/after_mounts", O_CREAT | O_WRONLY, 0644);
    CHECK_EQ(write(fd, "still here", 10), 10);
    CHECK_EQ(close(fd), 0);
    sync();
}

void check_mandatory_locks()
{
    CHECK_EQ(mount("/dev/hdc", "/", "ext2", MS_MGC_VAL | MS_REMOUNT | MS_MANDLOCK, nullptr), 0);
    int fd = open("/locked", O_RDWR);
    CHECK_GE(fd, 0);
    flock_record lock = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 1000, .l_len = 0};
    CHECK_EQ(fcntl(fd, F_SETLK, long(&lock)), 0);

    pid_t child = fork();
    if (child == 0) {
        int appending = open("/locked", O_RDWR | O_APPEND | O_NONBLOCK);
        // The position is 0, but an append lands at the end, inside the lock.
        CHECK_EQ(raw_write(appending, long("x"), 1), -EAGAIN);
        int other = open("/locked", O_RDWR | O_NONBLOCK);
        CHECK_EQ(pwrite(other, "y", 1, 10), 1);
        // A count that would wrap still reaches the lock; an empty one touches nothing.
        CHECK_EQ(lseek(other, 10, SEEK_SET), 10);
        CHECK_EQ(raw_read(other, long(buffer), 0xffffffffl), -EAGAIN);
        CHECK_EQ(lseek(other, 1500, SEEK_SET), 1500);
        CHECK_EQ(raw_read(other, long(buffer), 0), 0);
        CHECK_EQ(raw_write(other, long("z"), 1), -EAGAIN);
        // sendfile from a given offset is checked where it reads, not at the file's position.
        int in = open("/locked", O_RDONLY | O_NONBLOCK);
        int out = open("/dev/null", O_WRONLY);
        CHECK_GE(out, 0);
        off_t offset = 1200;
        CHECK_EQ(kernel_call(call_number::sendfile, out, in, long(&offset), 10), -EAGAIN);
        offset = 100;
        CHECK_EQ(kernel_call(call_number::sendfile, out, in, long(&offset), 10), 10);
        _exit(0);
    }
    wait_for_clean_exit(child);
    close(fd);
    CHECK_EQ(mount("/dev/hdc", "/", "ext2", MS_MGC_VAL | MS_REMOUNT, nullptr), 0);
}

void check_waiting_faults()
{
    int fd = open("/locked", O_RDONLY);
    CHECK_GE(fd, 0);
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(reinterpret_cast<long>(page) != -1);
    auto* records = static_cast<pollfd*>(page);
    records[0] = {fd, POLLIN, 0};
    auto* set = reinterpret_cast<u32*>(records + 1);
    set[0] = 1u << fd;
    CHECK_EQ(mprotect(page, 4096, PROT_READ), 0);
    CHECK_EQ(kernel_call(call_number::poll, long(records), 1, 0), -EFAULT);
    timeval none = {0, 0};
    CHECK_EQ(kernel_call(call_number::select, fd + 1, long(set), 0, 0, long(&none)), -EFAULT);
    close(fd);
}

// A program's table of descriptors grows past each step, and a child gets all of it.
void check_many_descriptors()
{
    rlimit limit = {4096, 4096};
    CHECK_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    int first = open("/locked", O_RDONLY);
    CHECK_GE(first, 0);
    int last = first;
    while (last < 1100) {
        int next = dup(first);
        if (!CHECK_EQ(next, last + 1))
            break;
        last = next;
    }
    CHECK_EQ(dup2(first, 3000), 3000);
    run_in_child([&] {
        char byte = 0;
        CHECK_EQ(pread(1100, &byte, 1, 5), 1);
        CHECK_EQ(byte, 'l');
        CHECK_EQ(pread(3000, &byte, 1, 6), 1);
    });
    for (int fd = first; fd <= last; fd++)
        close(fd);
    CHECK_EQ(close(3000), 0);
    CHECK_EQ(dup(first), -1);
    CHECK_EQ(open("/locked", O_RDONLY), first);
    close(first);
}

} // namespace

int main(int, char**, char**)
{
    check_many_descriptors();
    check_mount_calls();
    check_mandatory_locks();
    check_waiting_faults();
    check_device_file();
    checks_done();
    for (;;)
        pause();
}
