// Mounting: binding a volume to a directory, taking it away again, and the root at boot.
//
// `mount_semaphore` serialises mount, umount and pivot_root. A mounted root covers its directory through
// `d_covered`, and the directory leads to it through `d_mounted`; each holds a reference on the other.

#include "mount_internal.h"

#include <asm/page.h>
#include <asm/uaccess.h>
#include <kavro/block/block_device.h>
#include <kavro/core/capability.h>
#include <kavro/core/log.h>
#include <kavro/core/module.h>
#include <kavro/core/task.h>
#include <kavro/lib/format.h>
#include <kavro/lib/scope_exit.h>
#include <kavro/lib/string.h>
#include <kavro/memory/mm.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/buffer.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/namei.h>
#include <kavro/vfs/syscalls.h>

// Mounts, remounts and unmounts volumes, exchanges the root, and mounts the first root at boot. A
// mount copies its strings from user space, finds a block device or takes an unnamed number, opens
// it, reads the superblock and links the volume's root to the covered directory; on failure each
// level gives back what it acquired. Unmounting runs the other way: `unmount_super` flushes the
// volume and takes it apart under the semaphore, then `unmount_device` closes the device.
// `mount_list` remembers the mounts and feeds the text for user space.
dev_t ROOT_DEV;
// Read-only unless something changes it before `mount_root`. `open_root_device` sets MS_RDONLY
// again when the device refuses writing.
u32 root_mount_flags = MS_RDONLY;
char root_device_name[64];

namespace {

// No new line is begun once the text has this length, but a line already begun may run on towards
// the end of the page.
constexpr size_t mounts_text_limit = 3936;
// One byte short of a page, so the last byte of the zeroed page is never overwritten and ends the
// string.
constexpr size_t mount_data_limit = PAGE_SIZE - 1;

constinit semaphore mount_semaphore;
constinit slist<mount_record, &mount_record::next> mount_list;

struct flag_name {
    u32 flag;
    const char* text;
};

constexpr flag_name mount_flag_names[] = {
    {MS_NOEXEC, ",noexec"},         {MS_NOSUID, ",nosuid"}, {MS_NODEV, ",nodev"},
    {MS_SYNCHRONOUS, ",sync"},      {MS_MANDLOCK, ",mand"}, {MS_NOATIME, ",noatime"},
    {MS_NODIRATIME, ",nodiratime"},
};

constexpr flag_name nfs_flag_names[] = {
    {1, ",soft"}, {2, ",intr"}, {8, ",posix"}, {0x10, ",nocto"}, {0x20, ",noac"},
};

// How a network volume's private area begins, as far as /proc/mounts shows it.
struct nfs_mount_view {
    u32 flags;
    u32 rsize;
    u32 wsize;
    u32 unshown;
    u32 acregmin, acregmax, acdirmin, acdirmax; // in ticks
    char hostname[256];
};

void print_nfs_options(text_writer& text, const superblock& sb)
{
    // The private area is read in this layout without a check, so only a volume whose type is
    // named nfs may be passed in; `get_mounts_text` compares the name first.
    const auto& view = *reinterpret_cast<const nfs_mount_view*>(&sb.s_fs_info);
    if (view.rsize != 4096)
        text.print(",rsize=%d", view.rsize);
    if (view.wsize != 4096)
        text.print(",wsize=%d", view.wsize);
    struct {
        // Used as a format string, so it must contain the one conversion for the seconds.
        const char* name;
        u32 ticks;
        u32 usual;
    } const times[] = {{",acregmin=%d", view.acregmin, 3},
                       {",acregmax=%d", view.acregmax, 60},
                       {",acdirmin=%d", view.acdirmin, 30},
                       {",acdirmax=%d", view.acdirmax, 60}};
    // Times are compared in whole seconds of 100 ticks. An `acregmin` of 300 ticks gives the usual
    // 3 and is left out; 500 ticks is printed as acregmin=5.
    for (const auto& time : times)
        if (time.ticks / 100 != time.usual)
            text.print(time.name, time.ticks / 100);
    for (const flag_name& option : nfs_flag_names)
        if (view.flags & option.flag)
            text.put(option.text);
    // The precision stops at the size of the field, so a name that fills it without a final zero
    // is not read past its end.
    text.print(",addr=%.*s", static_cast<int>(sizeof view.hostname), view.hostname);
}

// A copy of a program's name in memory of its exact size; null when it cannot be had.
char* copy_name(user_ptr<const char> name)
{
    // No name, a name that could not be copied and a lack of memory all give null. `add_vfsmnt`
    // stores that as it is, and `get_mounts_text` prints "none" for a missing device name.
    if (!name)
        return nullptr;
    path_copy copy(name);
    if (!copy)
        return nullptr;
    size_t length = strlen(copy.text()) + 1;
    char* kept = static_cast<char*>(kmalloc(length, MEM_KERNEL));
    if (kept)
        memcpy(kept, copy.text(), length);
    return kept;
}

// The text of a mount option or type, in a cleared page: what is parsed as a string always ends.
result<char*> copy_mount_data(user_ptr<const void> data)
{
    // A missing argument is no error: the null goes through as a success, and the caller decides
    // whether it can do without.
    if (!data)
        return nullptr;
    uintptr_t address = data.address();
    size_t size;
    {
        mm_struct* mm = current->mm;
        if (!mm)
            return fail(-EFAULT);
        sem_guard hold(mm->map_sem);
        // The length of the data is unknown, so as much is copied as the area around the address
        // holds, up to the limit. An address 256 bytes before the end of its area yields 256
        // bytes, and the rest of the page stays zero.
        vm_area_struct* area = find_vma(mm, address);
        if (!area || area->start > address || !area->flags.has(area_flag::read))
            return fail(-EFAULT);
        // A range may not reach the very end of user space, where the stack ends; the zeroed page still
        // terminates a string that lies against it.
        size = min<size_t>(min<uintptr_t>(area->end, user_space_end - 1) - address, mount_data_limit);
    }
    char* page = static_cast<char*>(get_zeroed_page(MEM_KERNEL));
    if (!page)
        return fail(-ENOMEM);
    // The semaphore has been released, so the mapping may have gone since it was looked up. The
    // copy then fails and the page is given back.
    if (copy_from_user(page, data, size)) {
        free_pages(page, 0);
        return fail(-EFAULT);
    }
    return page;
}

// Owns the copied page for the length of a system call. Three cases are told apart: `error()` is
// set when the copy failed, `get()` is null without an error when no argument was given, and
// otherwise it is the page.
class mount_page : pinned {
public:
    explicit mount_page(user_ptr<const void> data) : page_(copy_mount_data(data)) {}
    ~mount_page()
    {
        if (page_)
            free_pages(page_.get(), 0);
    }
    int error() const { return page_.error(); }
    char* get() const { return page_ ? page_.get() : nullptr; }

private:
    result<char*> page_;
};

// Asked once the volume has been read. Its root must have one reference, the superblock's, and
// cover only itself; anything else means that it is already in use. Without a superblock or root
// nothing stands in the way.
bool device_may_mount(dev_t device)
{
    superblock* sb = get_super(device);
    if (!sb || !sb->s_root)
        return true;
    return sb->s_root->d_count == 1 && sb->s_root->d_covered == sb->s_root;
}

// A `d_mounted` that points back at its own dentry means that nothing is mounted there. No
// reference is taken here: `attach_volume` leaves its own on the directory, and
// `unmount_root_dentry` drops it.
void mount_on_dentry(dentry& dir, dentry& root)
{
    if (dir.d_mounted != &dir) {
        printk("VFS: mount - already mounted\n");
        return;
    }
    dir.d_mounted = &root;
    root.d_covered = &dir;
}

// Undoes a volume that was read but is not to be mounted after all.
void abandon_super(superblock& sb)
{
    // The root is dropped first, so that it no longer holds its inode when `invalidate_inodes`
    // runs. The opening of the device is not undone here; `mount_device` does that when it sees
    // the error.
    if (dentry* root = exchange(sb.s_root, nullptr))
        dput(root);
    {
        super_guard hold(sb);
        if (sb.s_op && sb.s_op->put_super)
            sb.s_op->put_super(sb);
        invalidate_inodes(sb);
    }
    if (sb.s_bdev)
        bdev_put(*sb.s_bdev);
    if (sb.s_type)
        put_filesystem_type(*sb.s_type);
    release_super_record(sb);
}

int attach_volume(dev_t device, bdev* block_device, user_ptr<const char> dev_name,
                  user_ptr<const char> dir_name, const char* type_name, u32 mount_flags, void* data)
{
    result<ref<dentry>> found = namei(dir_name);
    if (!found)
        return found.error();
    ref<dentry> dir = found.take();
    sem_guard hold(mount_semaphore);

    // The directory is examined only with the semaphore held, since another mount could otherwise
    // take it between the check and the linking.
    if (!dir->d_inode || !is_directory(*dir->d_inode))
        return -ENOTDIR;
    // Both links of a free directory lead back to itself. One that is the root of a mounted
    // volume, or already has a volume on it, is busy.
    if (dir->d_covered != dir.get() || dir->d_mounted != dir.get())
        return -EBUSY;
    if (!device)
        return -EINVAL;
    // A refused second mount must not discard what the mounted volume has cached.
    if (get_super(device))
        return -EBUSY;
    check_disk_change(device);
    if (get_super(device))
        return -EBUSY;

    // This reference is separate from the one `sys_mount` holds. It passes to the superblock, and
    // `unmount_super` or `abandon_super` gives it back; here it is returned only if no superblock
    // came of it.
    filesystem_type* type = get_fs_type(type_name);
    if (!type) {
        printk("VFS: on device %s: get_fs_type(%s) failed\n", kdevname(device), type_name);
        return -EINVAL;
    }
    superblock* sb = read_super_block(device, block_device, *type, mount_flags, data, false);
    if (!sb) {
        put_filesystem_type(*type);
        return -EINVAL;
    }
    // The mount record is made last. Nothing after it can fail, so the error path never has to
    // remove a record.
    int error = 0;
    if (!device_may_mount(device))
        error = -EBUSY;
    else if (!add_vfsmnt(*sb, dev_name, dir_name))
        error = -ENOMEM;
    if (error) {
        abandon_super(*sb);
        return error;
    }
    mount_on_dentry(*dir, *sb->s_root);
    (void)dir.detach(); // the covered directory keeps its reference
    return 0;
}

} // namespace

int mount_device(bdev* block_device, user_ptr<const char> dev_name, user_ptr<const char> dir_name,
                 const char* type_name, u32 mount_flags, void* data)
{
    // From here the opened device or the unnamed number belongs to this function. After a success
    // it stays taken until `unmount_device` gives it back.
    dev_t device;
    if (block_device) {
        flags<file_mode> mode = file_mode::read;
        if (!(mount_flags & MS_RDONLY))
            mode.set(file_mode::write);
        if (int error = blkdev_get(*block_device, mode, 0, bdev_user::filesystem))
            return error;
        device = block_device->bd_dev;
    } else {
        device = get_unnamed_dev();
        if (!device)
            return -EMFILE;
    }
    int error = 0;
    // A writable mount of a read-only device is refused, not quietly turned into a read-only one.
    if (!(mount_flags & MS_RDONLY) && is_read_only(device))
        error = -EACCES;
    else
        error = attach_volume(device, block_device, dev_name, dir_name, type_name, mount_flags, data);
    if (error) {
        if (block_device)
            blkdev_put(*block_device, bdev_user::filesystem);
        else
            put_unnamed_dev(device);
    }
    return error;
}

int remount_path(user_ptr<const char> dir_name, u32 mount_flags, char* data)
{
    result<ref<dentry>> found = namei(dir_name);
    if (!found)
        return found.error();
    inode* node = found->d_inode;
    superblock* sb = node ? node->i_sb : nullptr;
    if (!sb)
        return -ENODEV;
    // Only the root of a volume stands for the volume; a directory inside it is not accepted.
    if (sb->s_root != found.get())
        return -EINVAL;
    shrink_dcache_sb(*sb);
    // A volume that has lost writes is remounted all the same, and the caller hears of the loss.
    int written = fsync_dev(sb->s_dev);
    if (int error = remount_super(*sb, mount_flags, data))
        return error;
    return written;
}

namespace {

// What `unmount_super` did: it took the volume away, or left it as it was. A volume that has lost writes
// is taken away all the same, with -EIO: a drive that fails them would otherwise keep it for ever.
struct unmount_outcome {
    int error = 0;
    // Once this is set the device must be closed, even if `error` is set as well.
    bool detached = false;
    // Null for a volume on an unnamed number, which is given back instead of closed.
    bdev* block_device = nullptr;
};

int unmount_root_dentry(superblock& sb)
{
    dentry* root = sb.s_root;
    // One reference is the superblock's own. A second means that something still uses the root,
    // and a state bit on its inode also counts as busy.
    if (root->d_count != 1 || (root->d_inode && root->d_inode->i_state.raw()))
        return -EBUSY;
    // A superblock without a root counts as not mounted: `unmount_super`, `get_mounts_text` and
    // `remount_volumes_read_only` all pass it by.
    sb.s_root = nullptr;
    dentry* covered = root->d_covered;
    if (covered != root) {
        // Both links go back to themselves, which `attach_volume` reads as free, before the
        // reference that the mount left on the directory is dropped.
        covered->d_mounted = covered;
        root->d_covered = root;
        dput(covered);
    }
    dput(root);
    return 0;
}

unmount_outcome unmount_super(dev_t device, u32 umount_flags)
{
    superblock* sb = get_super(device);
    if (!sb || !sb->s_root)
        return {.error = -ENOENT};
    // This comes before the busy checks, so a forced unmount that ends in -EBUSY has reached the
    // file system all the same.
    if ((umount_flags & MNT_FORCE) && sb->s_op && sb->s_op->umount_begin)
        sb->s_op->umount_begin(*sb);
    shrink_dcache_sb(*sb);
    int written = fsync_dev(device);

    // The caller's own root is in use for as long as the caller runs: it is never detached, and the
    // call does not pass for an unmount by leaving it mounted. A read-only root is a remount's work.
    dentry* own_root = current->fs ? current->fs->root : nullptr;
    if (own_root && own_root->d_sb == sb)
        return {.error = -EBUSY};
    // The last point at which the unmount can be refused. From here on the volume is taken apart,
    // and errors are only reported.
    if (int error = unmount_root_dentry(*sb))
        return {.error = error};

    if (sb->s_dirt && sb->s_op && sb->s_op->write_super)
        sb->s_op->write_super(*sb);
    lock_super(*sb);
    if (sb->s_op && sb->s_op->put_super)
        sb->s_op->put_super(*sb);
    // Inodes that are still in use do not stop the unmount; they are only logged.
    if (invalidate_inodes(*sb))
        printk("VFS: Busy inodes after unmount. Self-destruct in 5 seconds.  Have a nice day...\n");
    // The volume's last writes, made as it is put away, count too.
    int error = sb->s_lost_write ? -EIO : written;
    // Kept aside because the superblock forgets the device here, while `unmount_device` still has
    // to close it.
    bdev* block_device = sb->s_bdev;
    sb->s_dev = 0;
    sb->s_bdev = nullptr;
    if (sb->s_type)
        put_filesystem_type(*sb->s_type);
    sb->s_type = nullptr;
    unlock_super(*sb);
    // Found by the parameter, since `s_dev` is already zero; the record keeps its own copy of the
    // number for this.
    remove_vfsmnt(device);
    return {.error = error, .detached = true, .block_device = block_device};
}

} // namespace

int unmount_device(dev_t device, u32 umount_flags)
{
    if (major_of(device) == reserved_block_major)
        return -ENXIO;
    // Only starts the writes early; the pass inside reports them.
    fsync_dev(device);
    sem_guard hold(mount_semaphore);
    unmount_outcome outcome = unmount_super(device, umount_flags);
    if (!outcome.detached)
        return outcome.error;
    if (!outcome.block_device) {
        put_unnamed_dev(device);
    } else {
        // Two claims are given back: `blkdev_put` ends the opening made by `mount_device`, and
        // `bdev_put` drops the superblock's own reference.
        blkdev_put(*outcome.block_device, bdev_user::filesystem);
        bdev_put(*outcome.block_device);
    }
    return outcome.error;
}

namespace {

// Touches the place only if it holds exactly `from`, and moves one reference along with it. A null
// `to` leaves the place empty.
void replace_reference(dentry*& place, dentry* from, dentry* to, const char* what, pid_t pid)
{
    if (place != from)
        return;
    dput(from);
    if (to)
        ref_acquire(*to);
    place = to;
    printk(KERN_DEBUG "chroot_fs_refs: changed %s of process %d\n", what, pid);
}

bool lies_below(dentry* place, dentry* ancestor)
{
    for (dentry* at = place;;) {
        if (at == ancestor)
            return true;
        // An ordinary dentry covers itself, so the climb simply goes to its parent. The root of a
        // mounted volume leads to the directory under it, so the climb crosses into the volume
        // below. For a directory right inside a mounted root, one step reaches that root.
        dentry* base = at->d_covered;
        if (is_root(*base))
            return false;
        at = base->d_parent;
    }
}

} // namespace

mount_record* add_vfsmnt(superblock& sb, user_ptr<const char> dev_name, user_ptr<const char> dir_name)
{
    mount_record* record = kmalloc_object<mount_record>(MEM_KERNEL);
    if (!record)
        return nullptr;
    record->sb = &sb;
    record->dev = sb.s_dev;
    // A name that cannot be copied does not fail the mount; only a lack of memory for the record
    // itself does.
    record->dev_name = copy_name(dev_name);
    record->dir_name = copy_name(dir_name);
    mount_list.push_back(*record);
    return record;
}

void remove_vfsmnt(dev_t device)
{
    mount_record* record =
        mount_list.remove_first([&](const mount_record& mount) { return mount.dev == device; });
    if (!record)
        return;
    kfree(record->dev_name);
    kfree(record->dir_name);
    kfree(record);
}

int get_mounts_text(char* page)
{
    // `d_path` needs a buffer of its own, because `page` already holds the lines written so far.
    // Without one the text is empty.
    page_buffer scratch;
    if (!scratch)
        return 0;
    text_writer text(page, PAGE_SIZE);
    for (mount_record* mount = mount_list.first(); mount && text.length() < mounts_text_limit;
         mount = mount->next) {
        superblock& sb = *mount->sb;
        if (!sb.s_root)
            continue;
        char* path = d_path(*sb.s_root, scratch.data(), scratch.size());
        if (!path)
            continue;
        size_t line_start = text.length();
        text.print("%s %s %s %s", mount->dev_name ? mount->dev_name : "none", path,
                   sb.s_type ? sb.s_type->name : "", is_read_only_volume(sb) ? "ro" : "rw");
        for (const flag_name& option : mount_flag_names)
            if (sb.s_flags & option.flag)
                text.put(option.text);
        if (sb.s_type && strcmp(sb.s_type->name, "nfs") == 0)
            print_nfs_options(text, sb);
        text.put(" 0 0\n");
        // Only whole lines: one that did not fit is taken back, and ends the text.
        if (text.room() == 0) {
            text.truncate(line_start);
            break;
        }
    }
    return static_cast<int>(text.length());
}

int remount_super(superblock& sb, u32 mount_flags, char* data)
{
    // This check and the next come before the file system is asked, so a refusal here changes
    // nothing.
    if (!(mount_flags & MS_RDONLY) && sb.s_dev && is_read_only(sb.s_dev))
        return -EACCES;
    if ((mount_flags & MS_RDONLY) && !is_read_only_volume(sb) && !may_remount_readonly(sb))
        return -EBUSY;
    if (sb.s_op && sb.s_op->remount_fs) {
        int error;
        {
            super_guard hold(sb);
            error = sb.s_op->remount_fs(sb, mount_flags, data);
        }
        if (error)
            return error;
    }
    // The file system sees the whole of `mount_flags`, but in the superblock only the bits in
    // MS_RMT_MASK change; the others keep the values they had.
    sb.s_flags = (sb.s_flags & ~MS_RMT_MASK) | (mount_flags & MS_RMT_MASK);
    invalidate_inodes(sb);
    return 0;
}

void remount_volumes_read_only()
{
    for (superblock& sb : superblock_list) {
        // Passed over are volumes without a block device, those already read-only, and superblocks
        // that an unmount has left without a number or root.
        if (!sb.s_dev || !sb.s_bdev || !sb.s_root || is_read_only_volume(sb))
            continue;
        // A volume that refuses is logged, and the walk goes on to the others.
        if (int error = remount_super(sb, MS_RDONLY, nullptr))
            printk(KERN_CRIT "VFS: cannot make %s read-only (error %d): it is left not clean.\n",
                   bdevname(sb.s_dev), -error);
    }
}

namespace {

int mount_request()
{
    return capable(capability::sys_admin) ? 0 : -EPERM;
}

} // namespace

long sys_mount(user_ptr<const char> dev_name, user_ptr<const char> dir_name, user_ptr<const char> type_name,
               u32 mount_flags, user_ptr<const char> options)
{
    mount_page type(type_name);
    if (type.error())
        return type.error();
    mount_page data(options);
    if (data.error())
        return data.error();
    if (!type.get())
        return -EINVAL;
    if (int error = mount_request())
        return error;

    // The flags count only together with the magic value. A caller that passes MS_RDONLY without
    // it gets `used_flags` 0, and so a writable mount.
    bool flags_given = (mount_flags & MS_MGC_MSK) == MS_MGC_VAL;
    // A remount acts on the volume at `dir_name` and ignores the type, yet the checks above have
    // already demanded a type string.
    if (flags_given && (mount_flags & MS_REMOUNT))
        return remount_path(dir_name, mount_flags & ~(MS_MGC_MSK | MS_REMOUNT), data.get());

    filesystem_type* fs_type = get_fs_type(type.get());
    if (!fs_type)
        return -ENODEV;
    // This reference only covers the call itself, on success as on failure; the superblock lives
    // on the one that `attach_volume` takes.
    scope_exit give_back([&] { put_filesystem_type(*fs_type); });

    // Held until the call ends, because `block_device` is borrowed from the inode behind this
    // entry.
    ref<dentry> device_entry;
    bdev* block_device = nullptr;
    if (fs_type->fs_flags.has(fs_flag::requires_device)) {
        result<ref<dentry>> found = namei(dev_name);
        if (!found)
            return found.error();
        device_entry = found.take();
        inode* node = device_entry->d_inode;
        if (!node || !S_ISBLK(node->i_mode))
            return -ENOTBLK;
        if (inode_has(*node, inode_flag::no_devices))
            return -EACCES;
        if (!node->i_bdev)
            return -ENOMEM;
        block_device = node->i_bdev;
    }
    u32 used_flags = flags_given ? mount_flags & ~MS_MGC_MSK : 0;
    return mount_device(block_device, dev_name, dir_name, type.get(), used_flags, data.get());
}

long sys_umount2(user_ptr<const char> path, u32 umount_flags)
{
    if (!capable(capability::sys_admin))
        return -EPERM;
    dev_t device;
    {
        // The path's reference must be gone before `unmount_device` runs: `unmount_root_dentry`
        // wants a count of 1 on the root, and this one would make it 2. That is why only the
        // device number leaves the block.
        result<ref<dentry>> found = namei(path);
        if (!found)
            return found.error();
        inode* node = found->d_inode;
        if (!node)
            return -ENOENT;
        // A block device file names the volume on that device. Any other path has to be the root
        // of a mounted volume.
        if (S_ISBLK(node->i_mode)) {
            if (inode_has(*node, inode_flag::no_devices))
                return -EACCES;
            device = node->i_rdev;
        } else {
            superblock* sb = node->i_sb;
            if (!sb || sb->s_root != found.get())
                return -EINVAL;
            device = sb->s_dev;
        }
    }
    return unmount_device(device, umount_flags);
}

long sys_umount(user_ptr<const char> path)
{
    return sys_umount2(path, 0);
}

// Only a root or working directory that is exactly `from` moves; a task that stands elsewhere in
// the old tree stays where it is.
void chroot_fs_refs(dentry* from, dentry* to)
{
    for (task& each : all_tasks) {
        fs_context* fs = each.fs;
        if (!fs)
            continue;
        replace_reference(fs->root, from, to, "root", each.pid);
        replace_reference(fs->cwd, from, to, "cwd", each.pid);
    }
}

long sys_pivot_root(user_ptr<const char> new_root_path, user_ptr<const char> old_place_path)
{
    if (!capable(capability::sys_admin))
        return -EPERM;
    result<ref<dentry>> new_found = namei(new_root_path);
    if (!new_found)
        return new_found.error();
    result<ref<dentry>> old_found = namei(old_place_path);
    if (!old_found)
        return old_found.error();
    sem_guard hold(mount_semaphore);
    dentry& new_root = *new_found;
    dentry& old_place = *old_found;
    // Refers to the dentry and not to the pointer in `fs`, so it still means the old root while
    // `chroot_fs_refs` replaces those pointers.
    dentry& root = *current->fs->root;
    if (!new_root.d_inode || !old_place.d_inode)
        return -ENOENT;
    if (!is_directory(*new_root.d_inode) || !is_directory(*old_place.d_inode))
        return -ENOTDIR;
    if (new_root.d_sb == root.d_sb || old_place.d_sb == root.d_sb || is_mount_point(old_place))
        return -EBUSY;
    // The old tree is hung on `old_place`, so that place has to lie under the new root for the old
    // tree to stay reachable.
    if (!lies_below(&old_place, &new_root))
        return -EINVAL;

    dentry* covered = new_root.d_covered;
    new_root.d_covered = &new_root;
    covered->d_mounted = covered;
    dput(covered);

    // A caller whose root is a directory inside its volume has a `root` other than this one. What
    // goes onto `old_place` is the root of the whole volume.
    dentry& old_root = *root.d_sb->s_root;
    old_root.d_covered = &old_place;
    old_place.d_mounted = &old_root;
    // The covered directory needs a reference as in an ordinary mount, because
    // `unmount_root_dentry` will drop one.
    ref_acquire(old_place);

    chroot_fs_refs(&root, &new_root);
    return 0;
}

namespace {

[[noreturn]] void cannot_mount_root()
{
    panic("VFS: Unable to mount root fs on %s", kdevname(ROOT_DEV));
}

int open_root_device(bdev& device)
{
    flags<file_mode> mode = file_mode::read;
    if (!(root_mount_flags & MS_RDONLY))
        mode.set(file_mode::write);
    int error = blkdev_get(device, mode, 0, bdev_user::filesystem);
    // A device that refuses writing is opened again for reading. The flag stays in
    // `root_mount_flags`, so `read_root_volume` and `mount_root` treat the volume as read-only
    // too.
    if (error == -EROFS) {
        root_mount_flags |= MS_RDONLY;
        error = blkdev_get(device, file_mode::read, 0, bdev_user::filesystem);
    }
    return error;
}

superblock* read_root_volume(bdev& device, filesystem_type*& used)
{
    for (filesystem_type* type = first_filesystem_type(); type; type = type->next) {
        if (!type->fs_flags.has(fs_flag::requires_device) || !module_try_get(type->owner))
            continue;
        // The device may already have a superblock. That one is used with its own type, so the
        // reference just taken on the candidate goes back.
        if (superblock* sb = get_super(ROOT_DEV)) {
            if (!sb->s_bdev) {
                sb->s_bdev = &device;
                ref_acquire(device);
            }
            used = sb->s_type;
            put_filesystem_type(*type);
            return sb;
        }
        // The first type that can read the volume wins, so the order of the type list decides. Its
        // reference stays with the superblock.
        if (superblock* sb = read_super_block(ROOT_DEV, &device, *type, root_mount_flags, nullptr, true)) {
            used = type;
            return sb;
        }
        put_filesystem_type(*type);
    }
    return nullptr;
}

void set_own_directories(dentry& root)
{
    fs_context& fs = *current->fs;
    // The root and the working directory each need a reference of their own. It is taken before
    // the old one is dropped, so the dentry survives even if it was already in that place.
    ref_acquire(root);
    dput(exchange(fs.root, &root));
    ref_acquire(root);
    dput(exchange(fs.cwd, &root));
}

} // namespace

BOOT_CODE void mount_root()
{
    if (!ROOT_DEV)
        panic("I have no root and I want to scream");
    ref<bdev> device = bdget(ROOT_DEV);
    if (!device)
        panic("mount_root: unable to allocate root device");
    device->bd_op = nullptr;
    if (open_root_device(*device)) {
        printk("VFS: Cannot open root device \"%s\" or %s\n", root_device_name, kdevname(ROOT_DEV));
        printk("Please append a correct \"root=\" boot option\n");
        cannot_mount_root();
    }
    check_disk_change(ROOT_DEV);

    filesystem_type* type = nullptr;
    superblock* sb = read_root_volume(*device, type);
    if (!sb)
        cannot_mount_root();
    // A volume that its file system will only read stays read-only, whatever the boot options say.
    sb->s_flags = root_mount_flags | (sb->s_flags & MS_RDONLY);
    set_own_directories(*sb->s_root);
    printk("VFS: Mounted root (%s filesystem)%s.\n", type->name, is_read_only_volume(*sb) ? " readonly" : "");
    // `add_vfsmnt` copies its names through user pointers, while these strings lie in the kernel.
    // The guard lasts to the end of the function and so covers that copying.
    kernel_access_guard kernel_names;
    if (!add_vfsmnt(*sb, as_user_ptr("/dev/root"), as_user_ptr("/")))
        panic("VFS: add_vfsmnt failed for root fs");
}
