// Calls that wait for writes, made on a volume whose drive has stopped taking them. /etc/mode names the
// call. The volume on hda is mounted and synced first; the scenario makes the drive fail every write but
// the super block's once the note "failing" is out, and judges the volume's clean mark afterwards.
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

namespace {

constexpr size_t written_size = 4096;
char buffer[written_size];

bool mode_is(const char* wanted)
{
    char mode[16] = {};
    int fd = open("/etc/mode", O_RDONLY);
    if (fd < 0 || read(fd, mode, sizeof mode - 1) <= 0)
        return false;
    close(fd);
    return strncmp(mode, wanted, strlen(wanted)) == 0;
}

long call(call_number number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
    return kernel_call(number, a, b, c, d, e);
}

// A file whose bytes are in the cache only: an open descriptor, or -1.
int dirty_file(const char* path)
{
    memset(buffer, 'w', sizeof buffer);
    int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    CHECK_GE(fd, 0);
    CHECK_EQ(write(fd, buffer, sizeof buffer), long(sizeof buffer));
    return fd;
}

bool exists(const char* path)
{
    stat_record status;
    return stat(path, &status) == 0;
}

void wait_for_the_failing_drive()
{
    NOTE("failing");
    sleep_ms_whole(100);
}

void lose_with_umount()
{
    close(dirty_file("/mnt/data"));
    wait_for_the_failing_drive();
    CHECK_EQ(call(call_number::umount, long("/mnt")), -EIO);
}

void lose_with_remount()
{
    close(dirty_file("/mnt/data"));
    wait_for_the_failing_drive();
    CHECK_EQ(call(call_number::mount, long("/dev/hda"), long("/mnt"), long("ext2"),
                  MS_MGC_VAL | MS_REMOUNT | MS_RDONLY, 0),
             -EIO);
    // It is read-only all the same.
    CHECK_EQ(call(call_number::open, long("/mnt/old"), O_WRONLY), -EROFS);
}

void lose_with_fsync()
{
    int fd = dirty_file("/mnt/data");
    wait_for_the_failing_drive();
    CHECK_EQ(call(call_number::fsync, fd), -EIO);
    // The buffers that failed stay failed for whoever waits next.
    CHECK_EQ(call(call_number::fsync, fd), -EIO);
    close(fd);
}

void lose_with_mkdir()
{
    wait_for_the_failing_drive();
    CHECK_EQ(call(call_number::mkdir, long("/mnt/new"), 0755), -EIO);
    CHECK(!exists("/mnt/new"));
    int dir = open("/mnt", O_RDONLY);
    CHECK_GE(dir, 0);
    CHECK_EQ(call(call_number::fsync, dir), -EIO);
    close(dir);
}

void lose_with_rename()
{
    wait_for_the_failing_drive();
    CHECK_EQ(call(call_number::rename, long("/mnt/old"), long("/mnt/renamed")), -EIO);
    CHECK(exists("/mnt/old"));
    CHECK(!exists("/mnt/renamed"));
}

void lose_with_sync()
{
    close(dirty_file("/mnt/data"));
    wait_for_the_failing_drive();
    CHECK_EQ(call(call_number::sync), -EIO);
    CHECK_EQ(call(call_number::sync), -EIO);
}

} // namespace

int main(int, char**, char**)
{
    CHECK_EQ(mount("/dev/hda", "/mnt", "ext2", MS_MGC_VAL, nullptr), 0);
    close(dirty_file("/mnt/old"));
    CHECK_EQ(call(call_number::sync), 0);

    if (mode_is("umount"))
        lose_with_umount();
    else if (mode_is("remount"))
        lose_with_remount();
    else if (mode_is("fsync"))
        lose_with_fsync();
    else if (mode_is("mkdir"))
        lose_with_mkdir();
    else if (mode_is("rename"))
        lose_with_rename();
    else if (mode_is("sync"))
        lose_with_sync();
    else
        CHECK(!"a known mode");

    // Whatever came first, the loss is heard by the last one too, and the volume goes all the same.
    if (!mode_is("umount"))
        CHECK_EQ(call(call_number::umount, long("/mnt")), -EIO);
    CHECK_EQ(call(call_number::umount, long("/mnt")), -EINVAL);
    checks_done();
    return 0;
}
