// The directory-entry cache: hashed by parent and name, with unused entries kept in release order.
//
// Nothing here is reached from interrupts and the kernel is not preempted, so the chains, the unused list
// and its count change without a lock. Only allocation and the file systems' operations sleep.

#include "names.h"

#include <asm/uaccess.h>
#include <kavro/core/log.h>
#include <kavro/core/timer.h>
#include <kavro/lib/string.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/superblock.h>
#include <kavro/vfs/syscalls.h>

// Keeps the tree of names in memory, so that a known name is found without asking its file system.
// A new entry takes a reference on its parent, is given an inode or none, and is hashed for
// d_lookup to find. The last dput puts a hashed entry on the unused list with a count of zero, or
// frees an unhashed one and goes on to its parent. A lookup revives an entry without taking it off
// that list, so pruning must skip entries in use, and the count here is the list's length rather
// than the number of unused entries.
int dcache_unused_count;

namespace {

constexpr unsigned dcache_bucket_count = 16384;
constexpr size_t inline_name_size = sizeof(dentry{}.d_iname);

using dentry_chain = hash_chain<dentry, &dentry::d_hash>;
using unused_list = list<dentry, &dentry::d_lru>;
using child_list = list<dentry, &dentry::d_child>;

dentry_chain dcache_buckets[dcache_bucket_count];
constinit unused_list dcache_unused_list;
kmem_cache* dentry_cache;

dentry_chain& chain_of(const dentry* parent, u32 hash)
{
    // The parent's address is part of the key, so equal names in different directories spread out.
    // Folding by 14 bits matches the 16384 buckets and lets the high bits count. A hashed entry
    // whose parent or hash changes could no longer be found.
    u32 mixed = reinterpret_cast<uintptr_t>(parent) + hash;
    return dcache_buckets[(mixed ^ (mixed >> 14) ^ (mixed >> 28)) & (dcache_bucket_count - 1)];
}

bool on_unused_list(const dentry& entry)
{
    return entry.d_lru.linked();
}

void take_off_unused_list(dentry& entry)
{
    if (on_unused_list(entry)) {
        unused_list::remove(entry);
        dcache_unused_count--;
    }
}

bool has_inline_name(const dentry& entry)
{
    return entry.d_name.name == entry.d_iname;
}

void free_entry(dentry& entry)
{
    if (!has_inline_name(entry))
        kfree(entry.d_name.name);
    kmem_cache_free(dentry_cache, &entry);
}

void detach_inode(dentry& entry)
{
    // The pointer is cleared before the inode is released, so anyone who meets the entry while the
    // release sleeps sees a negative entry, not a dying inode.
    inode* node = exchange(entry.d_inode, nullptr);
    if (!node)
        return;
    list<dentry, &dentry::d_alias>::remove(entry);
    if (entry.d_op && entry.d_op->d_iput)
        entry.d_op->d_iput(entry, *node);
    else
        iput(node);
}

// Frees an entry that nobody uses, and gives the parent whose reference it held, if any.
dentry* kill_entry(dentry& entry)
{
    // The caller must have taken the entry off the unused list already, as nothing here does.
    entry.d_hash.unlink();
    child_list::remove(entry);
    detach_inode(entry);
    dentry* parent = entry.d_parent;
    if (entry.d_op && entry.d_op->d_release)
        entry.d_op->d_release(entry);
    free_entry(entry);
    // A root is its own parent and holds no reference on itself, so there is nothing to release.
    // Otherwise the caller owes the parent a dput.
    return parent == &entry ? nullptr : parent;
}

void kill_and_release_parent(dentry& entry)
{
    if (dentry* parent = kill_entry(entry))
        dput(parent);
}

bool same_name(const dentry& parent, const name_record& candidate, const name_record& wanted)
{
    // The file system's hook compares like memcmp: zero means that the names match.
    if (parent.d_op && parent.d_op->d_compare)
        return parent.d_op->d_compare(const_cast<dentry&>(parent), candidate, wanted) == 0;
    return candidate.len == wanted.len && memcmp(candidate.name, wanted.name, wanted.len) == 0;
}

// Visits every entry below `top`, parents before their children. The visitor may not free entries.
template <typename Visit>
bool walk_subtree(dentry& top, Visit visit)
{
    dentry* dir = &top;
    dentry* child = dir->d_subdirs.first();
    for (;;) {
        while (child) {
            if (visit(*child))
                return true;
            if (!child->d_subdirs.empty()) {
                dir = child;
                child = dir->d_subdirs.first();
                continue;
            }
            child = dir->d_subdirs.next(*child);
        }
        if (dir == &top)
            return false;
        // The walk needs no stack: with a directory's children done, it climbs by d_parent and
        // goes on with that directory's next sibling. Freeing or moving an entry during the visit
        // would break this way back.
        child = dir->d_parent->d_subdirs.next(*dir);
        dir = dir->d_parent;
    }
}

// Moves the unused entries below the parent to the back of the unused list, where pruning starts.
int collect_unused_children(dentry& parent)
{
    int found = 0;
    walk_subtree(parent, [&](dentry& entry) {
        // Children hold references on their parent, so only an entry without children can have a
        // count of zero.
        if (entry.d_count == 0) {
            dcache_unused_list.move_to_back(entry);
            found++;
        }
        return false;
    });
    return found;
}

// One entry takes over the other's name: an inline one is copied, an allocated one changes hands.
void exchange_names(dentry& a, dentry& b)
{
    // The first entry's inline bytes may be overwritten below before the second has received them,
    // so they are saved first.
    char a_inline[inline_name_size];
    memcpy(a_inline, a.d_iname, inline_name_size);
    const char* a_name = has_inline_name(a) ? nullptr : a.d_name.name;
    const char* b_name = has_inline_name(b) ? nullptr : b.d_name.name;

    if (b_name) {
        a.d_name.name = b_name;
    } else {
        memcpy(a.d_iname, b.d_iname, inline_name_size);
        a.d_name.name = a.d_iname;
    }
    if (a_name) {
        b.d_name.name = a_name;
    } else {
        memcpy(b.d_iname, a_inline, inline_name_size);
        b.d_name.name = b.d_iname;
    }
    swap(a.d_name.len, b.d_name.len);
    swap(a.d_name.hash, b.d_name.hash);
}

} // namespace

ref<dentry> d_alloc(dentry* parent, const name_record& name)
{
    void* memory = kmem_cache_alloc(dentry_cache, MEM_KERNEL);
    if (!memory)
        return nullptr;
    dentry* entry = construct<dentry>(memory);
    char* stored = entry->d_iname;
    if (name.len >= inline_name_size) {
        // The size leaves room for the terminator: a length of 31 gives 46 + 1 = 47, rounded down
        // to 32, and a length of 32 gives 48.
        stored = static_cast<char*>(kmalloc(round_down<size_t>(name.len + 16, 16), MEM_KERNEL));
        if (!stored) {
            kmem_cache_free(dentry_cache, entry);
            return nullptr;
        }
    }
    memcpy(stored, name.name, name.len);
    stored[name.len] = '\0';
    entry->d_name = {stored, name.len, name.hash};
    if (parent) {
        ref_acquire(*parent);
        entry->d_parent = parent;
        entry->d_sb = parent->d_sb;
        parent->d_subdirs.push_front(*entry);
    }
    return adopt_ref(entry);
}

void d_instantiate(dentry& entry, ref<inode> node)
{
    if (node)
        node->i_dentry.push_front(entry);
    // The entry now owns the inode's reference, which detach_inode gives back. A null inode makes
    // the entry negative: it records that the name does not exist.
    entry.d_inode = node.detach();
}

ref<dentry> d_alloc_root(ref<inode> root)
{
    if (!root)
        return nullptr;
    ref<dentry> entry = d_alloc(nullptr, {"/", 1, 0});
    if (!entry)
        return nullptr;
    // Being its own parent marks the top of a tree, which ends the climb in build_path.
    entry->d_parent = entry.get();
    entry->d_sb = root->i_sb;
    d_instantiate(*entry, move(root));
    return entry;
}

ref<dentry> d_lookup(dentry& parent, const name_record& name)
{
    for (dentry& candidate : chain_of(&parent, name.hash)) {
        if (candidate.d_name.hash != name.hash || candidate.d_parent != &parent)
            continue;
        if (!same_name(parent, candidate.d_name, name))
            continue;
        // The entry may still be on the unused list with a count of zero; it stays there, and the
        // next dput or prune sorts it out.
        return share_ref(&candidate);
    }
    return nullptr;
}

void d_rehash(dentry& entry)
{
    // The parent and the name's hash must be final by now, and the entry must not be in a chain
    // already.
    chain_of(entry.d_parent, entry.d_name.hash).push_front(entry);
}

void d_add(dentry& entry, ref<inode> node)
{
    d_instantiate(entry, move(node));
    d_rehash(entry);
}

void d_delete(dentry& entry)
{
    // With the caller as the only user, the entry can turn negative and stay hashed, answering
    // later lookups. Other users still need the inode, so then the entry is only unhashed.
    if (entry.d_count == 1) {
        detach_inode(entry);
        return;
    }
    d_drop(entry);
}

int d_invalidate(dentry& entry)
{
    if (!is_hashed(entry))
        return 0;
    // Unused children hold references on the entry, so they go first; otherwise they would make a
    // directory look busy below.
    if (!entry.d_subdirs.empty())
        shrink_dcache_parent(entry);
    if (entry.d_count > 1 && entry.d_inode && is_directory(*entry.d_inode))
        return -EBUSY;
    d_drop(entry);
    return 0;
}

void d_move(dentry& entry, dentry& target)
{
    if (!entry.d_inode)
        printk(KERN_WARNING "VFS: moving negative dcache entry\n");

    // The entry takes the target's place in its chain; a target that a file system left unhashed has none.
    entry.d_hash.unlink();
    bool had_place = is_hashed(target);
    if (had_place) {
        // The entry will carry the target's parent and hash, so the target's chain is the right
        // one for it.
        dentry_chain::insert_after(target, entry);
        target.d_hash.unlink();
    }

    child_list::remove(entry);
    child_list::remove(target);
    exchange_names(entry, target);
    // The references on the parents change hands with the pointers, so neither parent's count
    // needs to change.
    swap(entry.d_parent, target.d_parent);
    target.d_parent->d_subdirs.push_front(target);
    entry.d_parent->d_subdirs.push_front(entry);
    // This must follow the exchange of names and parents, since both choose the chain.
    if (!had_place)
        d_rehash(entry);
}

void dput(dentry* entry)
{
    while (entry) {
        int count = entry->d_count - 1;
        if (count != 0) {
            if (count < 0) {
                printk(KERN_CRIT "Negative d_count (%d) for %s/%s\n", count, entry->d_parent->d_name.name,
                       entry->d_name.name);
                kernel_bug_report("dcache");
            }
            entry->d_count = count;
            return;
        }
        if (entry->d_op && entry->d_op->d_delete) {
            entry->d_op->d_delete(*entry);
            // The hook may have changed the count, so it is read again.
            count = entry->d_count - 1;
            if (count != 0) {
                entry->d_count = count;
                return;
            }
        }
        // A revived entry may still be listed at its old position. Removing it first keeps the
        // count right and lets it return at the front as the latest released.
        take_off_unused_list(*entry);
        if (is_hashed(*entry)) {
            dcache_unused_list.push_front(*entry);
            dcache_unused_count++;
            entry->d_unused_since = jiffies;
            entry->d_count = 0;
            return;
        }
        // Freeing the entry drops its reference on the parent, so the loop goes on there; a long
        // chain of directories needs no recursion.
        entry = kill_entry(*entry);
    }
}

void prune_dcache(int count)
{
    while (dentry* entry = dcache_unused_list.pop_back()) {
        dcache_unused_count--;
        // A revived entry just leaves the list and does not count towards the number to free; its
        // last dput lists it again.
        if (entry->d_count != 0)
            continue;
        kill_and_release_parent(*entry);
        // A starting count of 0 never meets this test, so it empties the whole list.
        if (--count == 0)
            return;
    }
}

void shrink_dcache_sb(superblock& sb)
{
    // Gathering the volume's entries at the front spares the searches below from passing other
    // volumes' entries each time.
    for (dentry& entry : dcache_unused_list)
        if (entry.d_sb == &sb)
            dcache_unused_list.move_to_front(entry);

    for (;;) {
        dentry* victim = nullptr;
        // The search starts afresh after each victim, because releasing its parent may list or
        // free further entries.
        for (dentry& entry : dcache_unused_list) {
            if (entry.d_sb == &sb && entry.d_count == 0) {
                victim = &entry;
                break;
            }
        }
        if (!victim)
            return;
        take_off_unused_list(*victim);
        kill_and_release_parent(*victim);
    }
}

void shrink_dcache_parent(dentry& parent)
{
    // Each round frees the present leaves, which may leave their parents unused for the next
    // round. It ends when nothing below has a count of zero.
    while (int found = collect_unused_children(parent))
        prune_dcache(found);
}

int dcache_shrink_for_memory(int priority)
{
    // With 600 listed entries, priority 6 frees up to 100 of them; priority 0 frees every unused
    // one.
    prune_dcache(priority ? dcache_unused_count / priority : 0);
    kmem_cache_shrink(dentry_cache);
    return 0;
}

char* build_path(const dentry& entry, char* buffer, size_t size, bool& complete)
{
    // The path is built backwards from the end of the buffer, so the result usually begins
    // somewhere inside it, and the caller must use the returned pointer.
    char* end = buffer + size - 1;
    *end = '\0';
    ptrdiff_t room = size - 1;
    complete = true;
    if (is_deleted(entry)) {
        constexpr char deleted[] = " (deleted)";
        end -= sizeof deleted - 1;
        memcpy(end, deleted, sizeof deleted - 1);
        room -= sizeof deleted - 1;
    }
    char* path = end - 1;
    *path = '/';

    const dentry* root = current->fs->root;
    const dentry* at = &entry;
    while (at != root) {
        // At the root of a mounted volume this steps to the directory it is mounted on, so the
        // path continues across the mount.
        at = at->d_covered;
        const dentry* parent = at->d_parent;
        if (parent == at)
            break;
        room -= at->d_name.len + 1;
        // The part that did not fit is left out at the front: path still points to the components
        // already written, and complete tells the caller.
        if (room < 0) {
            complete = false;
            break;
        }
        end -= at->d_name.len;
        memcpy(end, at->d_name.name, at->d_name.len);
        *--end = '/';
        path = end;
        at = parent;
    }
    return path;
}

char* d_path(const dentry& entry, char* buffer, size_t size)
{
    bool complete;
    return build_path(entry, buffer, size, complete);
}

bool is_subdir(const dentry& entry, const dentry& ancestor)
{
    // An entry counts as lying below itself. The climb stays within one volume, as it does not
    // follow d_covered.
    for (const dentry* at = &entry;; at = at->d_parent) {
        if (at == &ancestor)
            return true;
        if (is_root(*at))
            return false;
    }
}

ino_t find_inode_number(dentry& dir, name_record& name)
{
    // The hash is written into the caller's record, and the file system's own hash may replace it;
    // a failing hook gives 0, like a missing or negative entry.
    name.hash = name_hash(name.name, name.len);
    if (dir.d_op && dir.d_op->d_hash && dir.d_op->d_hash(dir, name) != 0)
        return 0;
    ref<dentry> found = d_lookup(dir, name);
    return found && found->d_inode ? found->d_inode->i_ino : 0;
}

bool d_validate(const dentry* entry, const dentry* parent, u32 hash)
{
    if (entry == parent) {
        for (superblock& sb : superblock_list)
            if (sb.s_dev && sb.s_root == entry)
                return true;
        return false;
    }
    // The pointer may be stale, so it is only compared with entries found in the chain and never
    // followed.
    for (dentry& candidate : chain_of(parent, hash))
        if (&candidate == entry)
            return true;
    return false;
}

bool have_submounts(dentry& parent)
{
    if (is_mount_point(parent))
        return true;
    return walk_subtree(parent, [](dentry& entry) { return is_mount_point(entry); });
}

bool is_root_busy(dentry& root)
{
    int count = root.d_count;
    bool busy = walk_subtree(root, [&](dentry& entry) {
        // Each child accounts for one reference on its parent, hence the -1. A root with count 3
        // and two unused children gives 3 - 1 - 1 = 1, not busy; one more holder anywhere gives 2.
        count += entry.d_count - 1;
        return entry.d_subdirs.empty() && entry.d_count != 0;
    });
    return busy || count > 1;
}

long sys_getcwd(user_ptr<char> buffer, size_t size)
{
    const dentry& cwd = *current->fs->cwd;
    if (is_deleted(cwd))
        return -ENOENT;
    page_buffer page(MEM_KERNEL);
    if (!page)
        return -ENOMEM;
    bool complete;
    char* path = build_path(cwd, page.data(), PAGE_SIZE, complete);
    if (!complete)
        return -ENAMETOOLONG;
    // The length includes the terminator, so "/" needs a buffer of 2 bytes and returns 2.
    size_t length = page.data() + PAGE_SIZE - path;
    if (length > size)
        return -ERANGE;
    if (copy_to_user(buffer, path, length))
        return -EFAULT;
    return length;
}

BOOT_CODE void dentry_cache_init()
{
    dentry_cache = kmem_cache_create("dentry_cache", sizeof(dentry), 0, CACHE_LINE_ALIGN);
    if (!dentry_cache)
        panic("Cannot create dentry cache");
}
