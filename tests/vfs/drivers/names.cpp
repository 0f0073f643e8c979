// Path walks, name-space calls, the entry and inode caches and the stat calls, on a volume in memory.
//
// It runs in the init thread before the root is mounted. That thread may pass kernel addresses where a
// program would pass its own, so the system calls are called directly.
#include "memory_volume.h"

#include <asm/thread_state.h>
#include <asm/uaccess.h>
#include <kavro/abi/capability.h>
#include <kavro/abi/sched.h>
#include <kavro/core/capability.h>
#include <kavro/core/initcall.h>
#include <kavro/core/sched.h>
#include <kavro/lib/format.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/syscalls.h>
#include <support/check.h>
#include <support/seeded.h>

namespace {

using namespace memory_volume;

volume main_volume;
volume other_volume;

user_ptr<const char> path(const char* text)
{
    return as_user_ptr(text);
}

// A null base starts the walk from the task's own root or working directory. Success gives 0, also
// for a last name that does not exist, unless a trailing slash asks for a directory.
int walk_error(const char* text, lookup_flags flags = {})
{
    result<ref<dentry>> found = lookup_dentry(text, nullptr, flags);
    return found.error();
}

// Null means that the walk failed. A last name that does not exist still gives an entry, one with
// a null d_inode, so callers have to look at both.
ref<dentry> walk(const char* text, lookup_flags flags = {})
{
    result<ref<dentry>> found = lookup_dentry(text, nullptr, flags);
    return found ? found.take() : nullptr;
}

// Gives a borrowed pointer: the entry's reference ends here, and the volume's table is what keeps
// the inode alive, until the last name of the file is removed. Null covers a failed walk and a
// negative entry alike.
inode* inode_at(const char* text)
{
    ref<dentry> found = walk(text);
    return found ? found->d_inode : nullptr;
}

// Runs with another identity and no capabilities, then restores the task's.
template <typename Body>
void as_user(uid_t uid, u32 capabilities, Body body)
{
    uid_t saved_uid = current->fsuid;
    u32 saved_caps = current->caps_effective;
    // The group id is left alone, so the body still runs in the task's own group; the set-group-id
    // check in check_inode_cache needs that to differ from 77.
    current->fsuid = uid;
    current->caps_effective = capabilities;
    body();
    current->fsuid = saved_uid;
    current->caps_effective = saved_caps;
}

// Ties the two entries together by hand, each with a reference on the other. Nothing undoes it, so
// /mnt stays covered for the later checks that expect -EBUSY and -EXDEV there.
void mount_other_volume_on(const char* place)
{
    ref<dentry> point = walk(place);
    point->d_mounted = share_ref(other_volume.root).detach();
    other_volume.root->d_covered = point.detach();
}

void check_walks()
{
    CHECK_EQ(sys_mkdir(path("/a"), 0755), 0);
    CHECK_EQ(sys_mkdir(path("/a/b"), 0755), 0);
    CHECK_EQ(sys_mknod(path("/a/b/file"), S_IFREG | 0644, 0), 0);
    CHECK_EQ(sys_mkdir(path("/mnt"), 0755), 0);
    mount_other_volume_on("/mnt");

    CHECK(walk("/") == main_volume.root);
    CHECK(walk("///") == main_volume.root);
    ref<dentry> file = walk("/a//b/file");
    CHECK(file && file->d_inode && S_ISREG(file->d_inode->i_mode));
    CHECK(walk("a/./b/../b/file") == file.get());

    // A trailing slash asks for a directory.
    CHECK_EQ(walk_error("/a/b/file/"), -ENOTDIR);
    CHECK_EQ(walk_error("/a/b/none/"), -ENOENT);
    CHECK_EQ(walk_error("/a/none/x"), -ENOENT);
    CHECK_EQ(walk_error("/a/b/file/x"), -ENOTDIR);
    // With the flag a missing name passes despite its trailing slash, which gave -ENOENT above.
    // Creating a directory by such a name has to work too.
    ref<dentry> missing = walk("/a/b/none/", lookup_flag::negative_ok);
    CHECK(missing && !missing->d_inode);
    CHECK_EQ(sys_mkdir(path("/a/new/"), 0755), 0);

    // ".." stays at the root, and leaves a mounted volume for the directory that holds its mount point.
    CHECK(walk("/..") == main_volume.root);
    CHECK(walk("/mnt") == other_volume.root);
    CHECK(walk("/mnt/..") == main_volume.root);

    CHECK(have_submounts(*main_volume.root));
    ref<dentry> a = walk("/a");
    ref<dentry> b = walk("/a/b");
    if (!a || !b) {
        CHECK(a && b);
        return;
    }
    CHECK(!have_submounts(*a));
    CHECK(d_validate(a.get(), main_volume.root, a->d_name.hash));
    CHECK(!d_validate(a.get(), main_volume.root, a->d_name.hash + 1));
    CHECK(is_subdir(*b, *a));
    CHECK(!is_subdir(*a, *b));
    // Ancestry follows the parents within one volume: being mounted on /mnt does not put the other
    // root below this one.
    CHECK(!is_subdir(*other_volume.root, *main_volume.root));

    CHECK_EQ(sys_mkdir(path(""), 0755), -ENOENT);
    // Two pages, since the first string is PAGE_SIZE characters long and needs one more byte for
    // its end. Cut by one, the string and its terminator fill a page exactly, the longest path
    // that is still copied.
    char* long_name = static_cast<char*>(get_free_pages(MEM_KERNEL, 1));
    memset(long_name, 'n', PAGE_SIZE);
    long_name[PAGE_SIZE] = '\0';
    CHECK_EQ(sys_mkdir(path(long_name), 0755), -ENAMETOOLONG);
    long_name[PAGE_SIZE - 1] = '\0';
    CHECK_EQ(sys_mkdir(path(long_name), 0755), -ENOSPC); // copied whole: the volume refuses the length
    free_pages(long_name, 1);

    // The cache answers the second walk; the volume's lookup is asked once.
    info_of(*inode_at("/a")).lookups = 0;
    // The unused entries go, but the local reference still holds /a, so the one lookup counted
    // below is for "new".
    prune_dcache(0);
    CHECK(inode_at("/a/new"));
    CHECK(inode_at("/a/new"));
    CHECK_EQ(info_of(*inode_at("/a")).lookups, 1);
}

void check_permissions()
{
    CHECK_EQ(sys_mkdir(path("/private"), 0700), 0);
    CHECK_EQ(sys_mknod(path("/private/x"), S_IFREG | 0644, 0), 0);
    CHECK_EQ(sys_mknod(path("/shared"), S_IFREG | 0644, 0), 0);
    inode& shared = *inode_at("/shared");
    inode& secret = *inode_at("/private");
    // User 100 owns neither file, and 0644 gives group and others read alone. With 0700 the
    // directory has no search bit for this user, so the walk stops before x.
    as_user(100, 0, [&] {
        CHECK_EQ(permission(shared, access::read), 0);
        CHECK_EQ(permission(shared, access::write), -EACCES);
        CHECK_EQ(walk_error("/private/x"), -EACCES);
    });
    as_user(100, capability_bit(capability::dac_read_search), [&] {
        CHECK_EQ(permission(secret, access::read | access::execute), 0);
        CHECK_EQ(permission(secret, access::write), -EACCES);
        CHECK_EQ(walk_error("/private/x"), 0);
    });
    // Without capabilities user 0 passes as the owner, by the bits of 0644; the immutable flag
    // overrides them.
    as_user(0, 0, [&] {
        CHECK_EQ(permission(shared, access::write), 0);
        shared.i_flags.set(inode_flag::immutable);
        CHECK_EQ(permission(shared, access::write), -EACCES);
        shared.i_flags.clear(inode_flag::immutable);
    });
}

void check_links()
{
    CHECK_EQ(sys_symlink(path("/a/b/file"), path("/l0")), 0);
    char name[16], target[16];
    // Each link names the one before, so /l31 leads through 32 links down to /l0 and the file, and
    // /l32 through 33.
    for (int i = 1; i <= 32; i++) {
        snprintf(name, sizeof name, "/l%d", i);
        snprintf(target, sizeof target, "/l%d", i - 1);
        CHECK_EQ(sys_symlink(path(target), path(name)), 0);
    }
    ref<dentry> file_entry = walk("/a/b/file");

    // 32 links nested in each other resolve on a cold cache, the 33rd is refused.
    prune_dcache(0);
    lowest_follow_sp = ~0u;
    CHECK(walk("/l31", lookup_flag::follow_final_link) == file_entry.get());
    // The task record lies at the low end of its own stack, so the stack may grow down to the end
    // of that record and no further. The distance from there to the deepest frame is the room
    // left.
    uintptr_t stack_floor = reinterpret_cast<uintptr_t>(current) + sizeof(task);
    uintptr_t headroom = lowest_follow_sp - stack_floor;
    NOTE("stack left below the 32nd link", headroom);
    CHECK_GT(headroom, 2048u);
    CHECK_EQ(current->symlink_depth, 0);
    prune_dcache(0);
    CHECK_EQ(walk_error("/l32", lookup_flag::follow_final_link), -ELOOP);
    // The depth has to be back at 0 after a failed walk too, or it would count against the next
    // one.
    CHECK_EQ(current->symlink_depth, 0);
    CHECK_EQ(sys_symlink(path("/loop"), path("/loop")), 0);
    CHECK_EQ(walk_error("/loop", lookup_flag::follow_final_link), -ELOOP);
    // A link in the middle of a path is followed without the flag.
    CHECK_EQ(walk_error("/loop/x"), -ELOOP);

    // A link made of links gives way to a kill.
    current->pending_signals.add(SIGKILL);
    CHECK_EQ(walk_error("/l3", lookup_flag::follow_final_link), -EINTR);
    current->pending_signals.remove(SIGKILL);
    CHECK_EQ(current->symlink_depth, 0);

    // Without following, the link itself.
    ref<dentry> link = walk("/l0");
    CHECK(link && S_ISLNK(link->d_inode->i_mode));

    char text[16] = {};
    // The text is cut to the three bytes asked for and the result counts them; the fourth byte has
    // to stay zero.
    CHECK_EQ(sys_readlink(path("/l0"), as_user_ptr(text), 3), 3);
    CHECK_EQ(memcmp(text, "/a/\0", 4), 0);
    CHECK_EQ(sys_readlink(path("/l0"), as_user_ptr(text), 0), -EINVAL);
    CHECK_EQ(sys_readlink(path("/a"), as_user_ptr(text), 10), -EINVAL);

    // The link's target is missing. O_EXCL refuses the link itself, a plain read finds nothing,
    // and O_CREAT alone makes the target. That leaves /nowhere as a regular file, which check_stat
    // builds on.
    CHECK_EQ(sys_symlink(path("/nowhere"), path("/dangling")), 0);
    CHECK_EQ(filp_open("/dangling", O_CREAT | O_EXCL | O_WRONLY, 0644).error(), -EEXIST);
    CHECK_EQ(filp_open("/l0", O_RDONLY | O_NOFOLLOW, 0).error(), -ELOOP);
    CHECK_EQ(filp_open("/a", O_WRONLY, 0).error(), -EISDIR);
    CHECK_EQ(filp_open("/dangling", O_RDONLY, 0).error(), -ENOENT);
    {
        result<ref<file>> made = filp_open("/dangling", O_CREAT | O_WRONLY, 0644);
        CHECK(made);
    }
    CHECK(inode_at("/nowhere"));
}

void check_open_rules()
{
    CHECK_EQ(sys_mknod(path("/running"), S_IFREG | 0755, 0), 0);
    inode& running = *inode_at("/running");
    // A negative count marks a file that is being run, so an open for writing gives -ETXTBSY.
    running.i_writecount = -1;
    CHECK_EQ(filp_open("/running", O_WRONLY | O_TRUNC, 0).error(), -ETXTBSY);
    running.i_writecount = 0;
    running.i_size = 10;
    {
        result<ref<file>> truncated = filp_open("/running", O_WRONLY | O_TRUNC, 0);
        CHECK(truncated);
    }
    CHECK_EQ(running.i_size, 0);
    // The block above has closed the file, so the writer it counted is gone again.
    CHECK_EQ(running.i_writecount, 0);

    running.i_flags.set(inode_flag::append_only);
    // An append-only file wants O_APPEND from a writer and refuses truncation even then, so the
    // third open is the one that succeeds.
    CHECK_EQ(filp_open("/running", O_WRONLY, 0).error(), -EPERM);
    CHECK_EQ(filp_open("/running", O_WRONLY | O_APPEND | O_TRUNC, 0).error(), -EPERM);
    CHECK(filp_open("/running", O_WRONLY | O_APPEND, 0));
    running.i_flags.clear(inode_flag::append_only);

    // Truncation passes a FIFO by.
    CHECK_EQ(sys_mknod(path("/queue"), S_IFIFO | 0666, 0), 0);
    inode_at("/queue")->i_size = 3;
    {
        result<ref<file>> queue = filp_open("/queue", O_RDWR | O_TRUNC, 0);
        CHECK(queue);
    }
    CHECK_EQ(sys_mknod(path("/device"), S_IFCHR | 0600, make_dev(1, 3)), 0);
    main_volume.sb.s_flags |= MS_NODEV;
    CHECK_EQ(filp_open("/device", O_RDONLY, 0).error(), -EACCES);
    main_volume.sb.s_flags |= MS_RDONLY;
    CHECK_EQ(filp_open("/running", O_WRONLY, 0).error(), -EROFS);
    CHECK_EQ(sys_mkdir(path("/refused"), 0755), -EROFS);
    // Both flags have to go again, since the later checks create names and open files on this
    // volume.
    main_volume.sb.s_flags &= ~(MS_NODEV | MS_RDONLY);
}

void check_name_space()
{
    current->fs->umask = 022;
    CHECK_EQ(sys_mkdir(path("/modes"), 07777), 0);
    // The permission and sticky bits pass and the set-id bits do not: 07777 becomes 01777, and the
    // umask 022 leaves 01755. The mode is recorded in the parent directory, here the root.
    CHECK_EQ(info_of(*inode_at("/")).created_mode, S_IFDIR | 01755);
    // A mode without a type makes a regular file. Directories are left to mkdir, and S_IFMT, with
    // all the type bits set, names no type.
    CHECK_EQ(sys_mknod(path("/modes/plain"), 0644, 0), 0);
    CHECK_EQ(inode_at("/modes/plain")->i_mode, S_IFREG | 0644);
    CHECK_EQ(sys_mknod(path("/modes/dir"), S_IFDIR | 0755, 0), -EPERM);
    CHECK_EQ(sys_mknod(path("/modes/odd"), S_IFMT | 0644, 0), -EINVAL);
    as_user(0, 0, [] { CHECK_EQ(sys_mknod(path("/modes/tty"), S_IFCHR | 0600, make_dev(4, 1)), -EPERM); });
    CHECK_EQ(sys_mknod(path("/modes/tty"), S_IFCHR | 0600, make_dev(4, 1)), 0);
    CHECK_EQ(inode_at("/modes/tty")->i_rdev, make_dev(4, 1));
    CHECK_EQ(sys_mknod(path("/modes/plain"), 0644, 0), -EEXIST);
    CHECK_EQ(sys_mkdir(path("/modes"), 0755), -EEXIST);

    // A rename onto another name of the same file does nothing.
    CHECK_EQ(sys_link(path("/modes/plain"), path("/modes/again")), 0);
    CHECK_EQ(inode_at("/modes/plain")->i_nlink, 2u);
    CHECK_EQ(sys_rename(path("/modes/plain"), path("/modes/again")), 0);
    CHECK(inode_at("/modes/plain") && inode_at("/modes/plain") == inode_at("/modes/again"));

    CHECK_EQ(sys_rename(path("/modes/plain"), path("/modes/moved")), 0);
    // The walk succeeds with a negative entry: a last name that is gone is not an error by itself.
    CHECK_EQ(walk_error("/modes/plain"), 0);
    CHECK(!walk("/modes/plain")->d_inode);
    CHECK(inode_at("/modes/moved") == inode_at("/modes/again"));

    CHECK_EQ(sys_mkdir(path("/modes/sub"), 0755), 0);
    CHECK_EQ(sys_mkdir(path("/modes/sub/deeper"), 0755), 0);
    // Moving a directory below itself would cut it off from the root.
    CHECK_EQ(sys_rename(path("/modes/sub"), path("/modes/sub/deeper/inside")), -EINVAL);
    CHECK_EQ(sys_rename(path("/modes/sub"), path("/modes/renamed")), 0);
    CHECK(inode_at("/modes/renamed/deeper"));
    CHECK_EQ(sys_rmdir(path("/modes/renamed")), -ENOTEMPTY);
    CHECK(inode_at("/modes/renamed/deeper"));
    CHECK_EQ(sys_rename(path("/modes/moved"), path("/modes/renamed")), -EISDIR);

    CHECK_EQ(sys_rmdir(path("/")), -EBUSY);
    CHECK_EQ(sys_rmdir(path("/mnt")), -EBUSY);
    CHECK_EQ(sys_unlink(path("/modes/renamed")), -EISDIR);
    CHECK_EQ(sys_rmdir(path("/modes/moved")), -ENOTDIR);
    CHECK_EQ(sys_unlink(path("/modes/none")), -ENOENT);
    CHECK_EQ(sys_link(path("/modes/moved"), path("/mnt/elsewhere")), -EXDEV);

    CHECK_EQ(sys_rmdir(path("/modes/renamed/deeper")), 0);
    CHECK_EQ(sys_rmdir(path("/modes/renamed")), 0);
    CHECK(walk("/modes/renamed") && !walk("/modes/renamed")->d_inode);

    // In a sticky directory only the file's owner or the directory's may take a name away.
    CHECK_EQ(sys_mkdir(path("/tmp"), 01777), 0);
    // The umask 022 took the write bits of group and others out of 01777, so the mode is set by
    // hand. Without that, user 100 could not create a name here.
    inode_at("/tmp")->i_mode = S_IFDIR | 01777;
    as_user(100, 0, [] { CHECK_EQ(sys_mknod(path("/tmp/mine"), S_IFREG | 0644, 0), 0); });
    as_user(200, 0, [] {
        CHECK_EQ(sys_unlink(path("/tmp/mine")), -EPERM);
        CHECK_EQ(sys_rename(path("/tmp/mine"), path("/tmp/theirs")), -EPERM);
    });
    // The capability counts as ownership in the sticky test. The second rename restores the name
    // for the owner's unlink below.
    as_user(200, capability_bit(capability::fowner), [] {
        CHECK_EQ(sys_rename(path("/tmp/mine"), path("/tmp/kept")), 0);
        CHECK_EQ(sys_rename(path("/tmp/kept"), path("/tmp/mine")), 0);
    });
    as_user(100, 0, [] { CHECK_EQ(sys_unlink(path("/tmp/mine")), 0); });

    inode& moved = *inode_at("/modes/moved");
    moved.i_flags.set(inode_flag::append_only);
    CHECK_EQ(sys_unlink(path("/modes/moved")), -EPERM);
    CHECK_EQ(sys_link(path("/modes/moved"), path("/modes/third")), -EPERM);
    moved.i_flags.clear(inode_flag::append_only);
    CHECK_EQ(sys_unlink(path("/modes/moved")), 0);
    // The name /modes/again still holds the inode, so the reference is good after the unlink, and
    // one link of two remains.
    CHECK_EQ(moved.i_nlink, 1u);
}

// A seeded run of name-space calls agrees, call by call and at the end, with a model of the names.
void check_against_model()
{
    // Each slot has one fixed path and no slot lies inside another, so the directories made by the
    // run stay empty. That is why a flat array can predict each result, and why rmdir is not
    // expected to give -ENOTEMPTY.
    constexpr int slots = 12;
    enum class kind { none, file, dir };
    kind model[slots] = {};
    auto name_of = [](int slot, char (&text)[24]) {
        // Slots 0-5 lie in /m, 6-11 in /m/d, which slot 0 never names.
        snprintf(text, sizeof text, slot < 6 ? "/m/n%d" : "/m/d/n%d", slot);
    };
    CHECK_EQ(sys_mkdir(path("/m"), 0755), 0);
    CHECK_EQ(sys_mkdir(path("/m/d"), 0755), 0);
    // The fixed seed repeats the same 400 calls in each run, so a disagreement can be reproduced.
    seeded::congruential sequence{0x5eed};
    auto next = [&](u32 limit) { return sequence.high(16) % limit; };
    int disagreements = 0;
    for (int step = 0; step < 400; step++) {
        int a = next(slots), b = next(slots);
        char first[24], second[24];
        name_of(a, first);
        name_of(b, second);
        long got = 0, expected = 0;
        switch (next(5)) {
        case 0:
            got = sys_mknod(path(first), S_IFREG | 0644, 0);
            expected = model[a] == kind::none ? 0 : -EEXIST;
            if (!expected)
                model[a] = kind::file;
            break;
        case 1:
            got = sys_mkdir(path(first), 0755);
            expected = model[a] == kind::none ? 0 : -EEXIST;
            if (!expected)
                model[a] = kind::dir;
            break;
        case 2:
            got = sys_unlink(path(first));
            expected = model[a] == kind::none ? -ENOENT : model[a] == kind::dir ? -EISDIR : 0;
            if (!expected)
                model[a] = kind::none;
            break;
        case 3:
            got = sys_rmdir(path(first));
            expected = model[a] == kind::none ? -ENOENT : model[a] == kind::file ? -ENOTDIR : 0;
            if (!expected)
                model[a] = kind::none;
            break;
        case 4:
            got = sys_rename(path(first), path(second));
            // A missing source is judged first, even when both names are the same; a name renamed
            // onto itself then succeeds. A directory may replace a directory because those of the
            // run are empty.
            if (model[a] == kind::none)
                expected = -ENOENT;
            else if (a == b || model[b] == kind::none)
                expected = 0;
            else if (model[a] == kind::file)
                expected = model[b] == kind::dir ? -EISDIR : 0;
            else
                expected = model[b] == kind::file ? -ENOTDIR : 0;
            // Without the second test, a rename onto itself would erase the slot that it has to
            // keep.
            if (!expected && a != b) {
                model[b] = model[a];
                model[a] = kind::none;
            }
            break;
        }
        if (got != expected) {
            disagreements++;
            NOTE(first, got);
        }
    }
    CHECK_EQ(disagreements, 0);
    for (int slot = 0; slot < slots; slot++) {
        char name[24];
        name_of(slot, name);
        inode* node = inode_at(name);
        kind found = !node ? kind::none : is_directory(*node) ? kind::dir : kind::file;
        CHECK_EQ(found, model[slot]);
    }
}

int released_entries;

void count_release(dentry&)
{
    released_entries++;
}

constinit const dentry_operations counted_entries = {.d_release = count_release};

void check_entry_lifetimes()
{
    // An unhashed leaf goes with its last user, and takes an unhashed unused parent with it.
    ref<dentry> root = share_ref(main_volume.root);
    ref<dentry> parent = d_alloc(root.get(), {"parent", 6, name_hash("parent", 6)});
    ref<dentry> leaf = d_alloc(parent.get(), {"leaf", 4, name_hash("leaf", 4)});
    parent->d_op = leaf->d_op = &counted_entries;
    released_entries = 0;
    parent.reset();
    // The leaf still holds its parent, so giving up the local reference frees nothing yet.
    CHECK_EQ(released_entries, 0);
    leaf.reset();
    CHECK_EQ(released_entries, 2);

    // A removed name of an entry used only by the remover turns negative in place; with a second user the
    // entry leaves the hash and keeps its inode.
    CHECK_EQ(sys_mknod(path("/a/once"), S_IFREG | 0644, 0), 0);
    CHECK_EQ(sys_mknod(path("/a/twice"), S_IFREG | 0644, 0), 0);
    ref<dentry> once = walk("/a/once");
    ref<inode> held = share_ref(once->d_inode);
    // Called directly, without the volume, whose table goes on listing the name: what is tested is
    // the entry alone.
    d_delete(*once);
    CHECK(!once->d_inode && is_hashed(*once));
    ref<dentry> twice = walk("/a/twice");
    ref<dentry> other_user = twice.share();
    d_delete(*twice);
    CHECK(twice->d_inode && !is_hashed(*twice));
}

void check_entry_cache()
{
    ref<dentry> root = share_ref(main_volume.root);
    // The hash values 1 and 2 are arbitrary, but the lookups below have to pass the same one to
    // find the entry. A name of 15 characters and its terminator fit in the entry itself; one of
    // 16 is stored elsewhere.
    ref<dentry> fifteen = d_alloc(root.get(), {"fifteen_bytes_x", 15, 1});
    ref<dentry> sixteen = d_alloc(root.get(), {"sixteen_bytes_xx", 16, 2});
    CHECK(fifteen->d_name.name == fifteen->d_iname);
    CHECK(sixteen->d_name.name != sixteen->d_iname);
    CHECK_EQ(strcmp(sixteen->d_name.name, "sixteen_bytes_xx"), 0);

    // A hashed entry that nobody uses stays cached; the same record is found again.
    d_rehash(*fifteen);
    dentry* parked = fifteen.get();
    fifteen.reset();
    // The plain pointer holds no reference. Reading through it works because a hashed entry stays
    // in the cache at count 0 until it is pruned.
    CHECK_EQ(parked->d_count, 0);
    ref<dentry> again = d_lookup(*root, {"fifteen_bytes_x", 15, 1});
    CHECK(again == parked);
    CHECK_EQ(again->d_count, 1);
    again.reset();
    prune_dcache(0);
    CHECK_EQ(dcache_unused_count, 0);
    CHECK(!d_lookup(*root, {"fifteen_bytes_x", 15, 1}));

    // An unhashed busy directory cannot be invalidated; a file can.
    ref<dentry> dir = walk("/a");
    ref<dentry> second_user = dir.share();
    CHECK_EQ(d_invalidate(*dir), -EBUSY);
    CHECK(is_hashed(*dir));
    ref<dentry> file = walk("/a/b/file");
    ref<dentry> file_user = file.share();
    CHECK_EQ(d_invalidate(*file), 0);
    CHECK(!is_hashed(*file));
    file_user.reset();
    file.reset();
    // The unhashed entry can no longer be found, so this walk gets the name from the volume again.
    CHECK(inode_at("/a/b/file"));

    // The path of a removed file that is still in use says so.
    CHECK_EQ(sys_mknod(path("/a/gone"), S_IFREG | 0644, 0), 0);
    ref<dentry> gone = walk("/a/gone");
    ref<dentry> opener = gone.share();
    CHECK_EQ(sys_unlink(path("/a/gone")), 0);
    char* page = static_cast<char*>(get_free_pages(MEM_KERNEL, 0));
    if (!gone || !page) {
        CHECK(gone && page);
        return;
    }
    CHECK_EQ(strcmp(d_path(*gone, page, PAGE_SIZE), "/a/gone (deleted)"), 0);
    CHECK_EQ(strcmp(d_path(*main_volume.root, page, PAGE_SIZE), "/"), 0);
    ref<dentry> file_entry = walk("/a/b/file");
    ref<dentry> mounted = walk("/mnt");
    CHECK(file_entry && mounted);
    if (file_entry && mounted) {
        // Nine bytes hold "/b/file" and its terminator, 8 in all; with "/a" in front it would take
        // 10. The path is built from its end, so the leading part is what gets lost.
        CHECK_EQ(strcmp(d_path(*file_entry, page, 9), "/b/file"), 0);
        CHECK_EQ(strcmp(d_path(*mounted, page, PAGE_SIZE), "/mnt"), 0);
    }

    // getcwd
    fs_context& fs = *current->fs;
    dentry* saved_cwd = fs.cwd;
    CHECK_EQ(sys_mkdir(path("/a/here"), 0755), 0);
    // The context takes over this reference and the dput below gives it back. The old directory
    // keeps its own reference in the meantime, so it can be restored at the end.
    fs.cwd = walk("/a/here").detach();
    // The length counts the terminator: 7 characters and 1. A buffer of 7 is therefore too small.
    CHECK_EQ(sys_getcwd(as_user_ptr(page), PAGE_SIZE), 8);
    CHECK_EQ(strcmp(page, "/a/here"), 0);
    CHECK_EQ(sys_getcwd(as_user_ptr(page), 7), -ERANGE);
    CHECK_EQ(sys_rmdir(path("/a/here")), 0);
    CHECK_EQ(sys_getcwd(as_user_ptr(page), PAGE_SIZE), -ENOENT);
    dput(fs.cwd);

    // A path longer than a page is refused, not cut.
    ref<dentry> deep = share_ref(main_volume.root);
    char name[41];
    for (int level = 0; level < 120; level++) {
        snprintf(name, sizeof name, "level%035d", level);
        ref<dentry> child = d_alloc(deep.get(), {name, 40, name_hash(name, 40)});
        d_rehash(*child);
        deep = move(child);
    }
    fs.cwd = deep.share().detach();
    CHECK_EQ(sys_getcwd(as_user_ptr(page), PAGE_SIZE), -ENAMETOOLONG);
    // Where getcwd refuses, d_path gives the part that fits, starting with a slash and ending in
    // the last name. The buffer still holds that name from the final round of the loop.
    char* tail = d_path(*deep, page, PAGE_SIZE);
    CHECK_EQ(tail[0], '/');
    CHECK_EQ(strcmp(tail + strlen(tail) - 40, name), 0);
    dput(fs.cwd);
    fs.cwd = saved_cwd;
    deep.reset();
    prune_dcache(0);
    free_pages(page, 0);
}

int read_inodes;
int deleted_inodes;

// Makes count_read sleep, so that a second task can ask for an inode while the first is still
// reading it.
bool slow_reads;

void count_read(inode& node)
{
    read_inodes++;
    node.i_mode = S_IFREG | 0600;
    if (slow_reads)
        sleep_ticks(3);
}

// Called when the last reference goes and no link is left, which check_inode_cache arranges by
// setting i_nlink to 0.
void count_delete(inode& node)
{
    deleted_inodes++;
    clear_inode(node);
}

constinit const superblock_operations counting_operations = {
    .read_inode = count_read,
    .delete_inode = count_delete,
};

superblock counting_volume;

inode* raced;
wait_queue race_over;

// The reference moves into the shared pointer, and check_inode_cache gives it back. The thread
// then sleeps on a queue of its own that nobody wakes, so it does not return.
int racing_reader(void*)
{
    raced = iget4(counting_volume, 9).detach();
    wake_queue(race_over);
    wait_queue never;
    for (;;)
        sleep_on(never);
}

void check_inode_cache()
{
    counting_volume.s_dev = make_dev(7, 3);
    counting_volume.s_op = &counting_operations;
    superblock_list.push_back(counting_volume);

    ref<inode> first = iget4(counting_volume, 5);
    ref<inode> second = iget4(counting_volume, 5);
    CHECK(first && first == second.get());
    CHECK_EQ(read_inodes, 1);
    inode* cached = first.get();
    first.reset();
    second.reset();
    // The inode stays in the cache at count 0, so the plain pointer can still be read, and the
    // next iget4 gets the same record without another read.
    CHECK_EQ(cached->i_count, 0);
    ref<inode> third = iget4(counting_volume, 5);
    CHECK(third == cached);
    CHECK_EQ(read_inodes, 1);

    // Gives a free number above 4: 5 is in the cache, so 6. The next call goes on to 7 although no
    // inode has taken 6.
    CHECK_EQ(iunique(counting_volume, 4), 6u);
    CHECK_EQ(iunique(counting_volume, 4), 7u);
    // True means that some inode was still in use, here the third reference.
    CHECK(invalidate_inodes(counting_volume));
    // Without links the last release deletes the inode rather than keeping it cached, so number 5
    // has to be read again.
    third->i_nlink = 0;
    third.reset();
    CHECK_EQ(deleted_inodes, 1);
    ref<inode> fresh = iget4(counting_volume, 5);
    CHECK_EQ(read_inodes, 2);
    fresh.reset();
    CHECK(!invalidate_inodes(counting_volume));

    // Two tasks that want the same inode while it is being read get the same record, read once.
    slow_reads = true;
    read_inodes = 0;
    CHECK_GT(kernel_thread(racing_reader, nullptr, CLONE_VM | CLONE_FS | CLONE_FILES), 0);
    // Lets the other thread start and fall asleep inside count_read, so that the iget4 below meets
    // an inode that is still being read.
    yield_processor();
    ref<inode> mine = iget4(counting_volume, 9);
    wait_until(race_over, [] { return raced != nullptr; });
    CHECK(mine == raced);
    CHECK_EQ(read_inodes, 1);
    CHECK_EQ(mine->i_mode, S_IFREG | 0600);
    slow_reads = false;
    // Both references have to go back, or invalidate_inodes would report a busy inode.
    iput(raced);
    mine.reset();
    CHECK(!invalidate_inodes(counting_volume));
    superblock_list.remove(counting_volume);

    // A record handed out again carries nothing of its previous inode.
    ref<inode> used = get_empty_inode();
    used->i_blksize = 512;
    used->i_blocks = 9;
    used->i_rdev = make_dev(3, 1);
    used->i_uid = used->i_gid = 42;
    used->i_atime = used->i_mtime = used->i_ctime = 1234;
    used.reset();
    ref<inode> reused = get_empty_inode();
    CHECK_EQ(reused->i_blksize, 0u);
    CHECK_EQ(reused->i_blocks, 0u);
    CHECK_EQ(reused->i_rdev, 0);
    CHECK_EQ(reused->i_uid, 0u);
    CHECK_EQ(reused->i_mtime, 0);
    CHECK_EQ(reused->i_nlink, 1u);

    // An inode that could not be read refuses attribute changes too.
    make_bad_inode(*reused);
    CHECK(is_bad_inode(*reused));
    ref<dentry> bad = d_alloc_root(reused.share());
    attr_change change = {.valid = attr_field::mode, .mode = 0777};
    CHECK_EQ(notify_change(*bad, change), -EIO);
    CHECK_EQ(bad->d_inode->i_mode, S_IFREG);
    CHECK_EQ(permission(*reused, access::read), -EIO);

    // Access times stay as they are where the volume or the inode says so.
    inode& dir = *main_volume.root->d_inode;
    struct {
        u32 mount_flags;
        bool changes;
    } atime_cases[] = {{0, true}, {MS_RDONLY, false}, {MS_NOATIME, false}, {MS_NODIRATIME, false}};
    for (auto& each : atime_cases) {
        main_volume.sb.s_flags = each.mount_flags;
        // The value 1 is far from the present time, so an update shows. The inode is a directory,
        // which is why MS_NODIRATIME applies to it.
        dir.i_atime = 1;
        update_atime(dir);
        CHECK_EQ(dir.i_atime != 1, each.changes);
    }
    main_volume.sb.s_flags = 0;

    // The owner who is not in the file's group loses set-group-id on chmod; others may not chown.
    ref<inode> owned = get_empty_inode();
    owned->i_uid = 100;
    owned->i_gid = 77;
    owned->i_mode = S_IFREG | 0644;
    ref<dentry> owned_entry = d_alloc_root(owned.share());
    as_user(100, 0, [&] {
        attr_change chmod = {.valid = attr_field::mode, .mode = S_IFREG | 02755};
        CHECK_EQ(notify_change(*owned_entry, chmod), 0);
        CHECK_EQ(owned->i_mode, S_IFREG | 0755);
    });
    as_user(200, 0, [&] {
        attr_change chown = {.valid = attr_field::uid, .uid = 200};
        CHECK_EQ(notify_change(*owned_entry, chown), -EPERM);
    });
    // The flag atime_given takes the 99 as it is. The other two times come without a given value
    // and get the same present time, hence the comparison below.
    attr_change times = {.valid = attr_field::atime | attr_field::atime_given | attr_field::mtime |
                                  attr_field::ctime,
                         .atime = 99};
    CHECK_EQ(notify_change(*owned_entry, times), 0);
    CHECK_EQ(owned->i_atime, 99);
    CHECK_EQ(owned->i_ctime, owned->i_mtime);
}

void check_stat()
{
    CHECK_EQ(sys_mknod(path("/sized"), S_IFREG | 0644, 0), 0);
    inode& sized = *inode_at("/sized");
    stat_record record = {};
    stat64_record record64 = {};
    // While the inode has no block size of its own, stat works out the blocks from the size, in
    // units of 512 bytes: 5000 bytes fill five blocks of 1024, which is 10. The larger sizes count
    // one indirect block more: 8 + 1 gives 18, 10 + 1 gives 22 and 300 + 1 gives 602.
    struct {
        loff_t size;
        u32 blocks;
    } cases[] = {{0, 0}, {5000, 10}, {10240, 22}, {8 * 1024, 18}, {300 * 1024, 2 * (300 + 1)}};
    for (auto& each : cases) {
        sized.i_size = each.size;
        CHECK_EQ(sys_stat(path("/sized"), as_user_ptr(&record)), 0);
        CHECK_EQ(record.st_blksize, 1024u);
        CHECK_EQ(record.st_blocks, each.blocks);
        CHECK_EQ(sys_stat64(path("/sized"), as_user_ptr(&record64)), 0);
        CHECK_EQ(record64.st_blocks, each.blocks);
        CHECK_EQ(record64.st_size, each.size);
    }
    // With a block size of its own, the inode's figures are reported as they stand, though the
    // size is still 300 KiB.
    sized.i_blksize = 4096;
    sized.i_blocks = 3;
    CHECK_EQ(sys_stat(path("/sized"), as_user_ptr(&record)), 0);
    CHECK_EQ(record.st_blksize, 4096u);
    CHECK_EQ(record.st_blocks, 3u);
    CHECK_EQ(record.st_dev, main_volume.sb.s_dev);
    CHECK_EQ(record.st_ino, sized.i_ino);

    CHECK_EQ(sys_lstat(path("/l0"), as_user_ptr(&record)), 0);
    CHECK_EQ(record.st_mode & S_IFMT, S_IFLNK);
    // The length of "/a/b/file", the text that check_links put into the link.
    CHECK_EQ(record.st_size, 9);
    CHECK_EQ(sys_stat(path("/l0"), as_user_ptr(&record)), 0);
    CHECK_EQ(record.st_mode & S_IFMT, S_IFREG);
    // check_links left /nowhere behind as a regular file, so the walk fails on something that is
    // no directory, not on a missing name.
    CHECK_EQ(sys_stat(path("/dangling/x"), as_user_ptr(&record)), -ENOTDIR);
    CHECK_EQ(sys_stat(path("/none"), as_user_ptr(&record)), -ENOENT);

    old_stat_record old = {};
    for (int i = 0; i < 7; i++)
        CHECK_EQ(sys_old_stat(path("/sized"), as_user_ptr(&old)), 0);
    CHECK_EQ(old.st_ino, sized.i_ino);
}

// Lists a directory's names in slot order.
int list_directory(file& directory, void* context, readdir_fill fill)
{
    inode& dir = inode_of(directory);
    auto& slots = info_of(dir).table->slots;
    // The file position is a slot number. When fill refuses a name, the position still points at
    // that slot and the next call offers it again; it moves on after each name taken and each free
    // slot.
    for (size_t at = directory.f_pos; at < names_per_directory; at++) {
        name_slot& slot = slots[at];
        if (slot.node && fill(context, slot.name, strlen(slot.name), at, slot.node->i_ino))
            return 0;
        directory.f_pos = at + 1;
    }
    return 0;
}

constinit const file_operations directory_file_operations = {.readdir = list_directory};

void check_readdir()
{
    CHECK_EQ(sys_mkdir(path("/list"), 0755), 0);
    // The volume gives its directories no file operations, so this has to be in place before the
    // open.
    inode_at("/list")->i_fop = &directory_file_operations;
    const char* names[] = {"/list/one", "/list/two", "/list/three"};
    for (const char* name : names)
        CHECK_EQ(sys_mknod(path(name), S_IFREG | 0644, 0), 0);
    result<ref<file>> opened = filp_open("/list", O_RDONLY | O_DIRECTORY, 0);
    CHECK(opened);
    if (!opened)
        return;
    int fd = get_unused_fd();
    // A plain pointer for looking at f_pos; the descriptor table owns the reference until
    // sys_close.
    file* directory = opened.get();
    install_fd(fd, opened.take());

    alignas(4) char buffer[64];
    auto* record = reinterpret_cast<dirent_record*>(buffer);
    // Twelve bytes cannot hold the first record, which has to be an error: 0 would read as the end
    // of the directory.
    CHECK_EQ(sys_getdents(fd, as_user_ptr(record), 12), -EINVAL);
    // "one" and "two" take 16 bytes each.
    CHECK_EQ(sys_getdents(fd, as_user_ptr(record), 32), 32);
    CHECK_EQ(strcmp(record->d_name, "one"), 0);
    CHECK_EQ(record->d_reclen, 16);
    auto* second = reinterpret_cast<dirent_record*>(buffer + 16);
    CHECK_EQ(strcmp(second->d_name, "two"), 0);
    // Each d_off is the position of the name that follows: 1 after slot 0, and 2, the file's own
    // position by now, after slot 1.
    CHECK_EQ(record->d_off, 1);
    CHECK_EQ(second->d_off, directory->f_pos);
    CHECK_EQ(sys_getdents(fd, as_user_ptr(record), 64), 16);
    CHECK_EQ(strcmp(record->d_name, "three"), 0);
    CHECK_EQ(sys_getdents(fd, as_user_ptr(record), 64), 0);

    directory->f_pos = 0;
    auto* old = reinterpret_cast<old_dirent_record*>(buffer);
    CHECK_EQ(sys_readdir(fd, as_user_ptr(old), 0), 1);
    CHECK_EQ(strcmp(old->d_name, "one"), 0);
    CHECK_EQ(old->d_namlen, 3);
    CHECK_EQ(sys_readdir(fd, as_user_ptr(old), 0), 1);
    CHECK_EQ(sys_readdir(fd, as_user_ptr(old), 0), 1);
    CHECK_EQ(strcmp(old->d_name, "three"), 0);
    CHECK_EQ(sys_readdir(fd, as_user_ptr(old), 0), 0);
    CHECK_EQ(sys_readdir(999, as_user_ptr(old), 0), -EBADF);
    CHECK_EQ(sys_close(fd), 0);

    result<ref<file>> plain = filp_open("/sized", O_RDONLY, 0);
    CHECK(plain);
    // A regular file is refused before the callback is used, so null pointers will do.
    if (plain)
        CHECK_EQ(vfs_readdir(*plain, nullptr, nullptr), -ENOTDIR);
}

BOOT_CODE void vfs_names_checks()
{
    CHECK(set_up(main_volume, make_dev(7, 1)));
    CHECK(set_up(other_volume, make_dev(7, 2)));
    fs_context& fs = *current->fs;
    // The root and the working directory each need a reference of their own, as they are replaced
    // and released separately.
    fs.root = share_ref(main_volume.root).detach();
    fs.cwd = share_ref(main_volume.root).detach();

    // The order matters: check_walks makes /a and covers /mnt, check_links leaves /l0 and /nowhere
    // for check_stat, and check_stat makes /sized for check_readdir.
    check_walks();
    check_permissions();
    check_links();
    check_open_rules();
    check_name_space();
    check_against_model();
    check_entry_cache();
    check_entry_lifetimes();
    check_inode_cache();
    check_stat();
    check_readdir();
    checks_done();
}

INITCALL(vfs_names_checks);

} // namespace
