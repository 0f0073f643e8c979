// File-system types, device majors, the root mount and the mounts after it, driven from inside the kernel.
//
// The driver brings a block device and a file system of memory, and the scenario names that device as the
// root. Its checks run in a thread of their own once the root is mounted; the init thread, which would go
// on to look for a console and a program, is held at its first look into /dev.

#include "common.h"

#include <asm/thread_state.h>
#include <kavro/abi/sched.h>
#include <kavro/core/initcall.h>
#include <kavro/core/sched.h>
#include <kavro/lib/format.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/namei.h>
#include <kavro/vfs/superblock.h>
#include <kavro/vfs/syscalls.h>
#include <support/check.h>
#include <vfs/mount_internal.h>

using namespace fixture;

namespace {

constexpr unsigned disk_major = 60;

// Nothing in this driver wakes it, so a thread that sleeps here is parked for good.
constinit wait_queue held_back;

// Each name that exists has an entry pinned in the cache, so a lookup that gets this far is for a
// name that does not exist, and a negative entry is the answer. The init thread sleeps instead;
// /dev itself is cached from the start, so a name inside it is what brings that thread here.
result<ref<dentry>> memfs_lookup(inode&, dentry& entry)
{
    if (current->pid == init_pid)
        sleep_on(held_back);
    d_add(entry, nullptr);
    return nullptr;
}

int memfs_make(inode& dir, dentry& entry, mode_t mode, dev_t device);

int memfs_create(inode& dir, dentry& entry, mode_t mode)
{
    return memfs_make(dir, entry, mode | S_IFREG, 0);
}

int memfs_mkdir(inode& dir, dentry& entry, mode_t mode)
{
    return memfs_make(dir, entry, mode | S_IFDIR, 0);
}

constinit const inode_operations memfs_directory_operations = {
    .create = memfs_create,
    .lookup = memfs_lookup,
    .mkdir = memfs_mkdir,
    .mknod = memfs_make,
};

constinit const file_operations memfs_directory_file_operations = {
    .read = generic_read_dir,
};

constinit const superblock_operations memfs_super_operations = {};

ref<inode> memfs_inode(superblock& sb, mode_t mode)
{
    ref<inode> node = get_empty_inode();
    if (!node)
        return nullptr;
    node->i_sb = &sb;
    node->i_dev = sb.s_dev;
    node->i_mode = mode;
    node->i_nlink = 1;
    if (S_ISDIR(mode)) {
        node->i_nlink = 2;
        node->i_op = &memfs_directory_operations;
        node->i_fop = &memfs_directory_file_operations;
    } else if (S_ISREG(mode)) {
        node->i_fop = &memory_operations;
    }
    return node;
}

// The entries are the only record of the files, so each keeps a reference of its own.
int memfs_make(inode& dir, dentry& entry, mode_t mode, dev_t device)
{
    ref<inode> node = memfs_inode(*dir.i_sb, mode);
    if (!node)
        return -ENOMEM;
    if (!S_ISDIR(mode) && !S_ISREG(mode))
        init_special_inode(*node, mode, device);
    d_instantiate(entry, move(node));
    // Keeps the entry from being pruned once its last user is gone. Without it the next walk would
    // reach memfs_lookup and find the name missing.
    ref_acquire(entry);
    return 0;
}

superblock* memfs_read_super(superblock& sb, char*, bool)
{
    sb.s_blocksize = 1024;
    sb.s_blocksize_bits = 10;
    sb.s_magic = 0x6d656d;
    sb.s_op = &memfs_super_operations;
    ref<dentry> root = d_alloc_root(memfs_inode(sb, S_IFDIR | 0755));
    if (!root)
        return nullptr;
    sb.s_root = root.detach();
    return &sb;
}

// Adds /dev to the plain memory volume, so that the init thread finds it in the cache and is
// stopped one level lower, in memfs_lookup. The detached reference pins the entry, as memfs_make
// does for the others.
superblock* memfs_root_read_super(superblock& sb, char* options, bool silent)
{
    if (!memfs_read_super(sb, options, silent))
        return nullptr;
    name_record name = {"dev", 3, name_hash("dev", 3)};
    ref<dentry> dev = d_alloc(sb.s_root, name);
    if (!dev)
        return nullptr;
    d_add(*dev, memfs_inode(sb, S_IFDIR | 0755));
    (void)dev.detach();
    return &sb;
}

filesystem_type memfs_disk_type = {
    .name = "memfs",
    .fs_flags = fs_flag::requires_device,
    .read_super = memfs_root_read_super,
};

// Without the flag for a device, this type is listed as nodev and a mount of it uses up an unnamed
// device number, as check_mounts shows by running out of them.
filesystem_type memfs_memory_type = {
    .name = "memtmp",
    .read_super = memfs_read_super,
};

// Has nothing to prepare, since memfs reads no block from the disk it is mounted from.
int disk_open(inode&, file&)
{
    return 0;
}

constinit const bdev_operations disk_operations = {.open = disk_open};
// The same contents as disk_operations at another address: check_majors needs two tables that
// register_blkdev can tell apart.
constinit const bdev_operations other_disk_operations = {.open = disk_open};

class text_page : pinned {
public:
    text_page() { page_.data()[0] = 0; }
    char* data() { return page_.data(); }
    bool has(const char* text) const { return strstr(page_.data(), text) != nullptr; }

private:
    page_buffer page_;
};

const char* mounts_text(text_page& page)
{
    get_mounts_text(page.data());
    return page.data();
}

// Presents kernel text as a user address. The calls accept it under the kernel_access_guard that
// run_mount_checks holds during the checks.
user_ptr<const char> path(const char* text)
{
    return as_user_ptr(text);
}

int mount_memory(const char* where, u32 flags = 0)
{
    return mount_device(nullptr, path("none"), path(where), "memtmp", flags, nullptr);
}

void check_registry()
{
    text_page page;
    get_filesystems_text(page.data());
    CHECK(page.has("\tmemfs\n"));
    CHECK(page.has("nodev\tmemtmp\n"));
    // A name can be registered once: the same record again and another record with that name are
    // both refused. Unregistering goes by the record, so the twin is turned away although its name
    // is in the list.
    CHECK_EQ(register_filesystem(&memfs_memory_type), -EBUSY);
    filesystem_type twin = {.name = "memtmp"};
    CHECK_EQ(register_filesystem(&twin), -EBUSY);
    CHECK_EQ(register_filesystem(nullptr), -EINVAL);
    CHECK_EQ(unregister_filesystem(&twin), -EINVAL);

    // Request 3 counts the types, 1 turns a name into an index and 2 an index into a name. Indexes
    // run from 0 to count - 1, so count itself is the first one refused.
    long count = sys_sysfs(3, 0, 0);
    CHECK_GE(count, 2);
    long index = sys_sysfs(1, reinterpret_cast<unsigned long>("memtmp"), 0);
    CHECK_GE(index, 0);
    char name[16] = {};
    CHECK_EQ(sys_sysfs(2, index, reinterpret_cast<unsigned long>(name)), 0);
    CHECK_EQ(strcmp(name, "memtmp"), 0);
    CHECK_EQ(sys_sysfs(2, count, reinterpret_cast<unsigned long>(name)), -EINVAL);
    CHECK_EQ(sys_sysfs(1, reinterpret_cast<unsigned long>("nosuchfs"), 0), -EINVAL);
    CHECK_EQ(sys_sysfs(4, 0, 0), -EINVAL);
}

void check_majors()
{
    // Major 0 asks for a free number, which comes back as the result; a given major yields 0 on
    // success instead.
    int major = register_blkdev(0, "scratch", disk_operations);
    CHECK_GT(major, 0);
    CHECK_LE(major, 254);
    dev_t device = make_dev(major, 1);
    char expected[32];
    snprintf(expected, sizeof expected, "scratch(%d,1)", major);
    CHECK_EQ(strcmp(bdevname(device), expected), 0);
    // The same operations may register again, and the new name replaces the old: the
    // unregistration below fails for "scratch" and works for "renamed". Other operations on a
    // taken major are refused.
    CHECK_EQ(register_blkdev(major, "renamed", disk_operations), 0);
    CHECK_EQ(register_blkdev(major, "other", other_disk_operations), -EBUSY);
    CHECK_EQ(register_blkdev(255, "other", other_disk_operations), -EINVAL);

    // The driver is looked up at the first open and forgotten at the last close.
    ref<bdev> record = bdget(device);
    CHECK(record);
    CHECK_EQ(blkdev_get(*record, file_mode::read, 0, bdev_user::raw), 0);
    CHECK_EQ(record->bd_op, &disk_operations);
    CHECK_EQ(record->bd_openers, 1);
    CHECK_EQ(blkdev_put(*record, bdev_user::raw), 0);
    CHECK(!record->bd_op);

    CHECK_EQ(unregister_blkdev(major, "scratch"), -EINVAL);
    CHECK_EQ(unregister_blkdev(major, "renamed"), 0);
    // The record outlives its driver, but with the major given up an open finds nobody to serve
    // it, and the device prints as unknown-block.
    CHECK_EQ(blkdev_get(*record, file_mode::read, 0, bdev_user::raw), -ENODEV);
    snprintf(expected, sizeof expected, "unknown-block(%d,1)", major);
    CHECK_EQ(strcmp(bdevname(device), expected), 0);
    CHECK_EQ(strcmp(kdevname(make_dev(3, 1)), "03:01"), 0);

    text_page page;
    get_devices_text(page.data());
    CHECK(page.has("Block devices:\n"));
    CHECK(page.has(" 60 memdisk\n"));
}

void check_mounts()
{
    text_page page;
    CHECK_EQ(strcmp(mounts_text(page), "/dev/root / memfs rw 0 0\n"), 0);
    CHECK_EQ(sys_mkdir(path("/mnt"), 0755), 0);
    CHECK_EQ(sys_mkdir(path("/mnt2"), 0755), 0);

    CHECK_EQ(mount_memory("/mnt", MS_NOSUID | MS_NODEV), 0);
    CHECK_EQ(strcmp(mounts_text(page), "/dev/root / memfs rw 0 0\nnone /mnt memtmp rw,nosuid,nodev 0 0\n"),
             0);
    CHECK_EQ(mount_memory("/mnt"), -EBUSY);
    CHECK_EQ(mount_memory("/mnt/nothing"), -ENOENT);
    CHECK_EQ(mount_device(nullptr, path("none"), path("/mnt2"), "nosuchfs", 0, nullptr), -EINVAL);

    // A directory covered by a mount, reached as the working directory, takes no second one.
    CHECK_EQ(sys_chdir(path("/mnt2")), 0);
    CHECK_EQ(mount_memory("/mnt2"), 0);
    CHECK_EQ(mount_memory("."), -EBUSY);
    CHECK_EQ(sys_chdir(path("/")), 0);

    CHECK_EQ(sys_umount(path("/mnt2")), 0);
    CHECK_EQ(sys_umount(path("/mnt")), 0);
    CHECK_EQ(sys_umount(path("/mnt")), -EINVAL);
    CHECK_EQ(strcmp(mounts_text(page), "/dev/root / memfs rw 0 0\n"), 0);

    // Numbers 1 to 255 only; giving one back twice is reported.
    dev_t taken[256];
    int count = 0;
    while (count < 256 && (taken[count] = get_unnamed_dev()))
        count++;
    CHECK_LE(count, 255);
    CHECK_EQ(mount_memory("/mnt"), -EMFILE);
    // Remembered here so that it can be given back a second time after the loop; the mount that
    // follows shows that the numbers still work.
    dev_t first = taken[0];
    while (count > 0)
        put_unnamed_dev(taken[--count]);
    put_unnamed_dev(first);
    CHECK_EQ(mount_memory("/mnt"), 0);
    CHECK_EQ(sys_umount(path("/mnt")), 0);
}

// Mount points with long names: the text is cut at the last whole line that fits the page.
void check_long_mount_points()
{
    // Static, because 1200 bytes are a lot for a kernel stack. Four parts of 251 characters, a
    // slash and a digit make paths of 1006 characters.
    static char place[1200];
    size_t length = 0;
    for (char letter = 'a'; letter <= 'd'; letter++) {
        place[length++] = '/';
        for (int i = 0; i < 250; i++)
            place[length++] = letter;
        place[length] = '\0';
        CHECK_EQ(sys_mkdir(path(place), 0755), 0);
    }
    place[length++] = '/';
    // The length stays put in this loop, so each digit overwrites the one before: one directory
    // gets the children 0 to 4.
    for (char digit = '0'; digit < '5'; digit++) {
        place[length] = digit;
        place[length + 1] = '\0';
        CHECK_EQ(sys_mkdir(path(place), 0755), 0);
        CHECK_EQ(mount_memory(place), 0);
    }
    text_page page;
    int written = get_mounts_text(page.data());
    CHECK_LT(written, 4096);
    CHECK_EQ(written, static_cast<int>(strlen(page.data())));
    CHECK_EQ(page.data()[written - 1], '\n');
    int lines = 0;
    for (const char* at = page.data(); (at = strstr(at, " 0 0\n")); at++)
        lines++;
    // The root's line has 25 characters and each of the others 5 + 1006 + 15 = 1026. The root and
    // three mounts make 3103; a fourth would make 4129, past a page of 4096, so it is left out
    // whole.
    CHECK_EQ(lines, 4);
    for (char digit = '0'; digit < '5'; digit++) {
        place[length] = digit;
        CHECK_EQ(sys_umount(path(place)), 0);
    }
}

void check_remounts()
{
    text_page page;
    // While it is open for writing, the file keeps the volume from turning read-only. It stays
    // behind for check_attribute_calls.
    int fd = sys_open(path("/file"), O_CREAT | O_RDWR, 0644);
    CHECK_GE(fd, 0);
    CHECK_EQ(remount_path(path("/"), MS_RDONLY, nullptr), -EBUSY);
    CHECK_EQ(sys_close(fd), 0);
    CHECK_EQ(remount_path(path("/"), MS_RDONLY, nullptr), 0);
    CHECK_EQ(strcmp(mounts_text(page), "/dev/root / memfs ro 0 0\n"), 0);
    CHECK_EQ(sys_open(path("/file"), O_RDWR, 0), -EROFS);
    CHECK_EQ(remount_path(path("/"), 0, nullptr), 0);
    // By now /mnt is a plain directory again, and a remount needs the root of a mounted volume.
    CHECK_EQ(remount_path(path("/mnt"), MS_RDONLY, nullptr), -EINVAL);

    // The root that the caller stands on is busy: it stays mounted, and writable.
    CHECK_EQ(sys_umount(path("/")), -EBUSY);
    superblock* root = get_super(ROOT_DEV);
    CHECK(root && root->s_root && !is_read_only_volume(*root));

    statfs_record statistics;
    // The volume's operations have no statfs, so the first two calls find the volume and give
    // -ENOSYS; the last finds no volume with its device number.
    CHECK_EQ(sys_statfs(path("/"), as_user_ptr(&statistics)), -ENOSYS);
    ustat_record usage;
    CHECK_EQ(sys_ustat(ROOT_DEV, as_user_ptr(&usage)), -ENOSYS);
    CHECK_EQ(sys_ustat(0x1234, as_user_ptr(&usage)), -EINVAL);
}

void check_attribute_calls()
{
    int fd = sys_open(path("/file"), O_RDWR, 0);
    int read_only = sys_open(path("/file"), O_RDONLY, 0);
    CHECK_GE(fd, 0);
    CHECK_GE(read_only, 0);
    CHECK_EQ(sys_truncate(path("/mnt"), 0), -EACCES);
    CHECK_EQ(sys_ftruncate(read_only, 0), -EACCES);
    CHECK_EQ(sys_truncate64(path("/file"), -1), -EINVAL);
    CHECK_EQ(sys_ftruncate64(fd, -1), -EINVAL);
    CHECK_EQ(sys_mknod(path("/fifo"), S_IFIFO | 0644, 0), 0);
    CHECK_EQ(sys_truncate(path("/fifo"), 5), -EINVAL);
    CHECK_EQ(sys_truncate(path("/file"), 10), 0);
    CHECK_EQ(sys_lseek(fd, 0, SEEK_END), 10);
    CHECK_EQ(sys_ftruncate(fd, 3), 0);
    CHECK_EQ(sys_lseek(fd, 0, SEEK_END), 3);

    // Borrowed from the open descriptor, so it is good until fd is closed near the end.
    inode& node = *current->files->file_at(fd)->f_dentry->d_inode;
    CHECK_EQ(sys_chmod(path("/file"), 06755), 0);
    CHECK_EQ(node.i_mode, S_IFREG | 06755);
    // Giving the file away strips set-user-id and set-group-id: 06755 becomes 0755.
    CHECK_EQ(sys_fchown(fd, 5, 6), 0);
    CHECK_EQ(node.i_mode, S_IFREG | 0755);
    CHECK_EQ(node.i_uid, 5u);
    CHECK_EQ(node.i_gid, 6u);
    // Set-group-id without group execute stays. With -1 for the ids or the mode the calls succeed
    // and change nothing, so 02644 and owner 5 survive both.
    CHECK_EQ(sys_fchmod(fd, 02644), 0);
    CHECK_EQ(sys_chown(path("/file"), -1, -1), 0);
    CHECK_EQ(node.i_mode, S_IFREG | 02644);
    CHECK_EQ(node.i_uid, 5u);
    CHECK_EQ(sys_fchmod(fd, -1), 0);
    CHECK_EQ(node.i_mode, S_IFREG | 02644);
    utimbuf times = {1000, 2000};
    CHECK_EQ(sys_utime(path("/file"), as_user_ptr<const utimbuf>(&times)), 0);
    CHECK_EQ(node.i_atime, 1000);
    CHECK_EQ(node.i_mtime, 2000);

    CHECK_EQ(sys_access(path("/file"), 8), -EINVAL);
    CHECK_EQ(sys_access(path("/file"), R_OK | W_OK), 0);
    CHECK_EQ(sys_access(path("/nothing"), R_OK), -ENOENT);

    CHECK_EQ(sys_chdir(path("/file")), -ENOTDIR);
    CHECK_EQ(sys_fchdir(fd), -ENOTDIR);
    CHECK_EQ(sys_fchdir(999), -EBADF);
    CHECK_EQ(sys_chdir(path("/mnt")), 0);
    CHECK_EQ(strcmp(current->fs->cwd->d_name.name, "mnt"), 0);
    // From here on "/" means /mnt for this thread, so checks by path have to come before; those
    // that are left use descriptors or no file at all.
    CHECK_EQ(sys_chroot(path("/mnt")), 0);
    CHECK_EQ(strcmp(current->fs->root->d_name.name, "mnt"), 0);
    CHECK_EQ(sys_close(fd), 0);
    CHECK_EQ(sys_close(read_only), 0);
    CHECK_EQ(sys_quotactl(), -ENOSYS);
    CHECK_EQ(sys_nfsservctl(), -ENOSYS);
}

int run_mount_checks(void*)
{
    // CLONE_FS shares the file-system context with the init thread, so the root shows up here as
    // soon as that thread has mounted it.
    while (!current->fs->root)
        sleep_ticks(1, task_state::interruptible);
    kernel_access_guard kernel_arguments;
    // The checks build on one another: check_mounts makes /mnt, check_remounts makes /file, and
    // check_attribute_calls changes the root and so has to stay last.
    check_registry();
    check_majors();
    check_mounts();
    check_long_mount_points();
    check_remounts();
    check_attribute_calls();
    checks_done();
    for (;;)
        sleep_ticks(1000, task_state::interruptible);
}

// The disk and its file system have to be known before the init thread mounts the root from them.
// The thread is started last, so that it finds both registered.
void start_mount_checks()
{
    CHECK_EQ(register_blkdev(disk_major, "memdisk", disk_operations), 0);
    CHECK_EQ(register_filesystem(&memfs_disk_type), 0);
    CHECK_EQ(register_filesystem(&memfs_memory_type), 0);
    CHECK_GT(kernel_thread(run_mount_checks, nullptr, CLONE_FS | CLONE_FILES), 0);
}

} // namespace

INITCALL(start_mount_checks);
