// Behaviours of one volume, checked from a program: its statfs figures, seeking limits, the attribute
// requests and who may use them, large files, the reserved blocks, ids of more than 16 bits, inherited
// groups, and remounting. The volume is made by the scenario: 4 MB of 1 KB blocks in 16 groups.
#include <kavro/abi/ext2.h>
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/child.h>
#include <support/guest_calls.h>

namespace {

long long seek_to(int fd, long long position)
{
    long long landed = -1;
    long error =
        kernel_call(call_number::llseek, fd, static_cast<long>(static_cast<u64>(position) >> 32),
                    static_cast<long>(position & 0xffffffff), reinterpret_cast<long>(&landed), SEEK_SET);
    return error ? error : landed;
}

int remount(const char* options, u32 flags = 0)
{
    return mount("/dev/root", "/", "ext2", MS_MGC_VAL | MS_REMOUNT | flags, options);
}

void volume_figures()
{
    statfs_record volume{};
    CHECK_EQ(statfs("/", &volume), 0);
    CHECK_EQ(volume.f_type, 0xef53u);
    CHECK_EQ(volume.f_bsize, 1024u);
    // Groups 0, 1, 3, 5, 7 and 9 hold a copy of the super block and the descriptors; each of the 16 has
    // two bitmaps and 8 blocks of inodes.
    CHECK_EQ(volume.f_blocks, 4096u - (1 + 6 * 2 + 16 * 10));
    CHECK_EQ(volume.f_files, 1024u);
    CHECK_EQ(volume.f_namelen, 255u);
    // Counted without any overhead, and back again.
    CHECK_EQ(remount("minixdf"), 0);
    CHECK_EQ(statfs("/", &volume), 0);
    CHECK_EQ(volume.f_blocks, 4096u);
    CHECK_EQ(remount("bsddf"), 0);
    CHECK_EQ(statfs("/", &volume), 0);
    CHECK_EQ(volume.f_blocks, 4096u - (1 + 6 * 2 + 16 * 10));
}

// A regular file's first block comes with seven more held for it, which it gives back when it is closed.
void preallocation()
{
    statfs_record before{}, open_for_writing{}, closed{};
    CHECK_EQ(statfs("/", &before), 0);
    int fd = open("/window", O_WRONLY | O_CREAT, 0644);
    CHECK_EQ(write(fd, "w", 1), 1);
    CHECK_EQ(statfs("/", &open_for_writing), 0);
    CHECK_EQ(before.f_bfree - open_for_writing.f_bfree, 8u);
    close(fd);
    CHECK_EQ(statfs("/", &closed), 0);
    CHECK_EQ(before.f_bfree - closed.f_bfree, 1u);

    // Written in order, a file's blocks follow each other, its single indirect block among them.
    static char bytes[20 * 1024];
    fd = open("/contiguous", O_WRONLY | O_CREAT, 0644);
    CHECK_EQ(write(fd, bytes, sizeof(bytes)), static_cast<long>(sizeof(bytes)));
    close(fd);
}

void seeking()
{
    int fd = open("/seek", O_RDWR | O_CREAT | O_LARGEFILE, 0644);
    CHECK_GE(fd, 0);
    CHECK_EQ(seek_to(fd, 1ll << 32), 1ll << 32);
    CHECK_EQ(seek_to(fd, 17247252479ll), 17247252479ll);
    CHECK_EQ(seek_to(fd, 17247252480ll), -EINVAL);
    CHECK_EQ(seek_to(fd, -1), -EINVAL);
    // A file of more than 4 GB is opened only by those who say that they can handle it.
    CHECK_EQ(seek_to(fd, 1ll << 32), 1ll << 32);
    CHECK_EQ(write(fd, "x", 1), 1);
    close(fd);
    CHECK(failed_with(open("/seek", O_RDONLY), EFBIG));
    fd = open("/seek", O_RDONLY | O_LARGEFILE);
    CHECK_GE(fd, 0);
    close(fd);
    CHECK_EQ(unlink("/seek"), 0);
}

u32 flags_of(int fd)
{
    u32 flags = ~0u;
    CHECK_EQ(ioctl(fd, EXT2_IOC_GETFLAGS, reinterpret_cast<long>(&flags)), 0);
    return flags;
}

int set_flags(int fd, u32 flags)
{
    return ioctl(fd, EXT2_IOC_SETFLAGS, reinterpret_cast<long>(&flags));
}

void attributes_of_the_owner()
{
    int fd = open("/attributes", O_RDWR | O_CREAT, 0644);
    CHECK_GE(fd, 0);
    CHECK_EQ(flags_of(fd), 0u);
    // Only the low byte can be changed.
    CHECK_EQ(set_flags(fd, 0x1fff), 0);
    CHECK_EQ(flags_of(fd), 0xffu);
    CHECK_EQ(open("/attributes", O_WRONLY), -1); // immutable
    CHECK_EQ(errno, EACCES);
    CHECK(failed_with(unlink("/attributes"), EPERM));
    CHECK_EQ(set_flags(fd, EXT2_APPEND_FL), 0);
    CHECK(failed_with(truncate("/attributes", 0), EPERM));
    CHECK_EQ(set_flags(fd, 0), 0);
    CHECK_EQ(flags_of(fd), 0u);

    u32 generation = 1234;
    CHECK_EQ(ioctl(fd, EXT2_IOC_SETVERSION, reinterpret_cast<long>(&generation)), 0);
    generation = 0;
    CHECK_EQ(ioctl(fd, EXT2_IOC_GETVERSION, reinterpret_cast<long>(&generation)), 0);
    CHECK_EQ(generation, 1234u);
    CHECK(failed_with(ioctl(fd, EXT2_IOC_GETFLAGS, 0), EFAULT));
    CHECK(failed_with(ioctl(fd, EXT2_IOC_SETFLAGS, 0), EFAULT));
    CHECK(failed_with(ioctl(fd, ioctl_read<u32>('f', 9), 0), ENOTTY));
    close(fd);
}

// What an ordinary user may do: not change another's attributes, and not take the reserved blocks.
void as_ordinary_user()
{
    CHECK_EQ(setgid(100), 0);
    CHECK_EQ(setuid(1000), 0);
    int fd = open("/attributes", O_RDONLY);
    CHECK_GE(fd, 0);
    CHECK_EQ(flags_of(fd), 0u);
    CHECK(failed_with(set_flags(fd, EXT2_SYNC_FL), EPERM));
    u32 generation = 0;
    CHECK_EQ(ioctl(fd, EXT2_IOC_GETVERSION, reinterpret_cast<long>(&generation)), 0);
    CHECK(failed_with(ioctl(fd, EXT2_IOC_SETVERSION, reinterpret_cast<long>(&generation)), EPERM));
    close(fd);

    static char chunk[8192];
    fd = open("/pub/fill", O_WRONLY | O_CREAT, 0644);
    CHECK_GE(fd, 0);
    long result;
    while ((result = write(fd, chunk, sizeof(chunk))) > 0) {
    }
    CHECK(failed_with(result, ENOSPC));
    // Single bytes take the blocks that a page-sized piece could not have all of.
    while ((result = write(fd, chunk, 1)) > 0) {
    }
    CHECK(failed_with(result, ENOSPC));
    close(fd);
    statfs_record volume{};
    CHECK_EQ(statfs("/", &volume), 0);
    CHECK_EQ(volume.f_bavail, 0u);
    CHECK_GT(volume.f_bfree, 0u);
}

void reserved_blocks()
{
    run_in_child([&] { as_ordinary_user(); });
    // The super-user still has the reserve.
    int fd = open("/pub/more", O_WRONLY | O_CREAT, 0644);
    static char chunk[10 * 1024];
    CHECK_EQ(write(fd, chunk, sizeof(chunk)), static_cast<long>(sizeof(chunk)));
    close(fd);
    CHECK_EQ(unlink("/pub/more"), 0);
    CHECK_EQ(unlink("/pub/fill"), 0);
}

void inherited_group()
{
    CHECK_EQ(mkdir("/common", 0775), 0);
    CHECK_EQ(chown("/common", 0, 50), 0);
    CHECK_EQ(chmod("/common", 02775), 0);
    CHECK_EQ(mkdir("/common/sub", 0755), 0);
    int fd = open("/common/file", O_WRONLY | O_CREAT, 0644);
    close(fd);
    stat_record status{};
    CHECK_EQ(stat("/common/sub", &status), 0);
    CHECK_EQ(status.st_gid, 50u);
    CHECK(status.st_mode & S_ISGID);
    CHECK_EQ(stat("/common/file", &status), 0);
    CHECK_EQ(status.st_gid, 50u);

    // With grpid, every directory passes its group on.
    CHECK_EQ(mkdir("/plain", 0755), 0);
    CHECK_EQ(chown("/plain", 0, 60), 0);
    close(open("/plain/before", O_WRONLY | O_CREAT, 0644));
    CHECK_EQ(remount("grpid"), 0);
    close(open("/plain/after", O_WRONLY | O_CREAT, 0644));
    CHECK_EQ(remount("nogrpid"), 0);
    CHECK_EQ(stat("/plain/before", &status), 0);
    CHECK_EQ(status.st_gid, 0u);
    CHECK_EQ(stat("/plain/after", &status), 0);
    CHECK_EQ(status.st_gid, 60u);
}

void long_names()
{
    static char name[300];
    name[0] = '/';
    memset(name + 1, 'n', 256);
    CHECK(failed_with(open(name, O_RDONLY), ENAMETOOLONG));
    static char target[1100];
    memset(target, 't', 1024);
    CHECK(failed_with(symlink(target, "/too_long"), ENAMETOOLONG));
    target[1023] = '\0';
    CHECK_EQ(symlink(target, "/longest"), 0);
    static char back[1100];
    CHECK_EQ(readlink("/longest", back, sizeof(back)), 1023);
    CHECK_EQ(memcmp(back, target, 1023), 0);
}

void wide_ids()
{
    int fd = open("/wide", O_WRONLY | O_CREAT, 0644);
    close(fd);
    fd = open("/narrow", O_WRONLY | O_CREAT, 0644);
    close(fd);
    CHECK_EQ(chown("/wide", 70000, 70001), 0);
    sync();
    CHECK_EQ(remount("nouid32"), 0);
    CHECK_EQ(chown("/narrow", 70000, 70001), 0);
    sync();
    CHECK_EQ(remount(""), 0);
}

void remounting()
{
    // Read-only, the volume is marked clean on disk until it is written again.
    CHECK_EQ(remount(nullptr, MS_RDONLY), 0);
    CHECK(failed_with(open("/refused", O_WRONLY | O_CREAT, 0644), EROFS));
    CHECK_EQ(remount(nullptr), 0);
    int fd = open("/accepted", O_WRONLY | O_CREAT, 0644);
    CHECK_GE(fd, 0);
    close(fd);
    CHECK(failed_with(remount("errors=sometimes"), EINVAL));
    CHECK(failed_with(remount("unheard_of"), EINVAL));
    CHECK_EQ(remount(nullptr, MS_RDONLY), 0);
    sync();
}

} // namespace

int main(int, char**, char**)
{
    volume_figures();
    preallocation();
    seeking();
    attributes_of_the_owner();
    CHECK_EQ(mkdir("/pub", 0777), 0);
    CHECK_EQ(chmod("/pub", 0777), 0);
    reserved_blocks();
    inherited_group();
    long_names();
    wide_ids();
    remounting();
    checks_done();
    for (;;)
        pause();
}
