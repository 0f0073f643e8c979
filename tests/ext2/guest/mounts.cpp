// Mounts the second disk with options, some of them wrong, and unmounts it again; the third disk has
// inodes of a size that the kernel does not take.
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

namespace {

int mount_second(const char* options, u32 flags = 0)
{
    return mount("/dev/hda", "/mnt", "ext2", MS_MGC_VAL | flags, options);
}

} // namespace

int main(int, char**, char**)
{
    const char* refused[] = {"errors=sometimes", "errors", "resuid=12x", "resgid=", "sb=", "quickly"};
    for (const char* options : refused)
        CHECK(failed_with(mount_second(options), EINVAL));

    CHECK_EQ(mount_second("debug,check=none,noquota,resuid=0x10,errors=remount-ro"), 0);
    int fd = open("/mnt/written", O_WRONLY | O_CREAT, 0644);
    CHECK_EQ(write(fd, "on the second disk", 18), 18);
    close(fd);
    CHECK_EQ(umount("/mnt"), 0);

    // From the copy of the super block at the start of the second group, which only reading keeps true.
    CHECK_EQ(mount_second("sb=8193", MS_RDONLY), 0);
    char text[16] = {};
    fd = open("/mnt/hello", O_RDONLY);
    CHECK_GE(fd, 0);
    CHECK_EQ(read(fd, text, sizeof(text)), 3);
    CHECK_EQ(strcmp(text, "hi\n"), 0);
    close(fd);
    CHECK(failed_with(open("/mnt/refused", O_WRONLY | O_CREAT, 0644), EROFS));
    CHECK_EQ(umount("/mnt"), 0);

    CHECK_EQ(mount("/dev/hdb", "/mnt", "ext2", MS_MGC_VAL, nullptr), -1);
    sync();
    checks_done();
    for (;;)
        pause();
}
