// What the name, entry and inode code of the VFS share among themselves.
#pragma once

#include <kavro/vfs/namei.h>

// Whether a name may be made in the directory, or the entry's name taken from it.
int creation_check(inode& dir, dentry& entry);
int removal_check(inode& dir, dentry& victim, bool want_directory);

// Holds the parent of an entry locked for a change of its name, and tells whether the entry is still
// where the walk found it.
class [[nodiscard]] parent_lock : pinned {
public:
    explicit parent_lock(dentry& entry);
    ~parent_lock();

    bool entry_moved() const;
    inode& dir() const { return *parent_->d_inode; }

private:
    dentry& entry_;
    dentry* parent_;
};

// `d_path`, which also tells whether the whole path fitted.
char* build_path(const dentry& entry, char* buffer, size_t size, bool& complete);

// The inode cache's write-back of every volume's dirty inodes, for reclaim: it passes over those being
// written rather than wait for them.
void flush_all_dirty_inodes();
