// The directory-entry cache: one record for each path component resolved lately.
//
// An entry binds a name under a parent to an inode, or to none when the name is known not to exist (it is
// then "negative"). It holds a reference on both. A hashed entry outlives its last user, until memory is
// wanted; an unhashed one goes at once. Nothing here is touched by interrupts, so nothing is locked.
#pragma once

#include <kavro/lib/flags.h>
#include <kavro/lib/list.h>
#include <kavro/lib/result.h>

struct dentry;
struct inode;
struct superblock;

enum class lookup_flag : unsigned {
    follow_final_link = 1,
    must_be_directory = 2,
    negative_ok = 4,     // a missing last component is no error, even with a slash behind it
    more_components = 8, // set by the walk itself
};
FLAG_ENUM(lookup_flag);
using lookup_flags = flags<lookup_flag>;

// One component. Only the names stored in entries are terminated.
struct name_record {
    const char* name = nullptr;
    unsigned len = 0;
    u32 hash = 0;
};

constexpr u32 name_hash_step(u32 hash, u8 byte)
{
    return (hash << 4 | hash >> 28) ^ byte;
}

constexpr u32 name_hash(const char* name, size_t length)
{
    u32 hash = 0;
    while (length--)
        hash = name_hash_step(hash, *name++);
    return hash;
}

// `d_hash` and `d_compare` are taken from the parent's table.
struct dentry_operations {
    bool (*d_revalidate)(dentry& entry, lookup_flags flags) = nullptr; // false: no longer valid
    int (*d_hash)(dentry& parent, name_record& name) = nullptr;
    int (*d_compare)(dentry& parent, const name_record& candidate, const name_record& wanted) = nullptr;
    void (*d_delete)(dentry& entry) = nullptr;            // the last reference is about to go
    void (*d_release)(dentry& entry) = nullptr;           // the record is about to be freed
    void (*d_iput)(dentry& entry, inode& node) = nullptr; // in place of `iput`
};

struct dentry {
    int d_count = 1;
    u32 d_flags = 0;
    inode* d_inode = nullptr;
    dentry* d_parent = this;  // itself for a root
    dentry* d_mounted = this; // the root mounted here, or itself
    dentry* d_covered = this; // for a mounted root, the entry it covers; otherwise itself
    hash_link d_hash;
    list_link d_lru;
    list_link d_child;
    list<dentry, &dentry::d_child> d_subdirs;
    list_link d_alias;
    name_record d_name;
    u32 d_time = 0; // the file system's, for revalidation
    const dentry_operations* d_op = nullptr;
    superblock* d_sb = nullptr;
    u32 d_unused_since = 0;
    void* d_fsdata = nullptr;
    char d_iname[16] = {}; // holds the name when it fits
};

inline bool is_root(const dentry& entry)
{
    return entry.d_parent == &entry;
}

inline bool is_hashed(const dentry& entry)
{
    return entry.d_hash.linked();
}

// The name was removed or replaced while the entry was in use. Roots are never hashed.
inline bool is_deleted(const dentry& entry)
{
    return !is_hashed(entry) && !is_root(entry);
}

inline bool is_mount_point(const dentry& entry)
{
    return entry.d_mounted != &entry;
}

// Accepts null. May sleep.
void dput(dentry* entry);

inline void ref_acquire(dentry& entry)
{
    entry.d_count++;
}

inline void ref_release(dentry& entry)
{
    dput(&entry);
}

// A negative, unhashed entry; null without memory.
ref<dentry> d_alloc(dentry* parent, const name_record& name);

// Null for a null inode, and without memory; the inode's reference is consumed either way.
ref<dentry> d_alloc_root(ref<inode> root);

ref<dentry> d_lookup(dentry& parent, const name_record& name);
void d_instantiate(dentry& entry, ref<inode> node);
void d_rehash(dentry& entry);

// Hashes and instantiates: how a lookup operation ends.
void d_add(dentry& entry, ref<inode> node);

// Unhashes, so that lookups miss the entry and its last user frees it.
inline void d_drop(dentry& entry)
{
    entry.d_hash.unlink();
}

// For file systems, once a name is gone: makes the entry negative, or unhashes it while others use it.
void d_delete(dentry& entry);

// Unhashes; -EBUSY for a directory in use.
int d_invalidate(dentry& entry);

// Gives `entry` the name and place of `target`, which is left unhashed.
void d_move(dentry& entry, dentry& target);

// Builds the path, from the task's root, at the end of the buffer. Of one too long it gives the tail.
char* d_path(const dentry& entry, char* buffer, size_t size);

// Whether `entry` is `ancestor` or lies below it on the same volume.
bool is_subdir(const dentry& entry, const dentry& ancestor);

// 0 unless the name is cached and positive. Fills in the name's hash.
ino_t find_inode_number(dentry& dir, name_record& name);

// Whether a pointer from outside still designates an entry. It is not followed.
bool d_validate(const dentry* entry, const dentry* parent, u32 hash);
bool have_submounts(dentry& parent);
bool is_root_busy(dentry& root);

// Entries that nobody uses and the cache keeps.
extern int dcache_unused_count;

// Frees that many unused entries, the oldest first; 0 means all.
void prune_dcache(int count);
void shrink_dcache_sb(superblock& sb);
void shrink_dcache_parent(dentry& parent);
int dcache_shrink_for_memory(int priority);

void dentry_cache_init();
