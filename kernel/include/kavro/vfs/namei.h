// Path names: resolving them, and making and removing the names.
//
// A `base` is where a relative path starts; null means the working directory.
#pragma once

#include <kavro/vfs/file.h>
#include <kavro/vfs/inode.h>

// Gives back the page that `getname` filled.
void putname(const char* name);

// A path copied from a program, in a page of its own. -ENOENT for an empty one.
result<char*> getname(user_ptr<const char> path);

// The same for a scope:
//
//     path_copy name(path);
//     if (!name)
//         return name.error();
class [[nodiscard]] path_copy : pinned {
public:
    explicit path_copy(user_ptr<const char> path) : text_(getname(path)) {}

    ~path_copy()
    {
        if (text_)
            putname(text_.get());
    }

    explicit operator bool() const { return static_cast<bool>(text_); }
    int error() const { return text_.error(); }
    char* text() const { return text_.get(); }

private:
    result<char*> text_;
};

int permission(inode& node, flags<access> wanted);

// The rule of the mode bits and capabilities, which `permission` applies unless the inode has its own.
int generic_permission(inode& node, flags<access> wanted);

// -ETXTBSY while the file is being executed.
int get_write_access(inode& node);

inline void put_write_access(inode& node)
{
    node.i_writecount--;
}

// The entry may be negative.
result<ref<dentry>> lookup_dentry(const char* path, ref<dentry> base, lookup_flags flags);
result<ref<dentry>> lookup_one(const char* name, ref<dentry> base);

// A program's path; a negative entry is -ENOENT.
result<ref<dentry>> __namei(user_ptr<const char> path, lookup_flags flags);

inline result<ref<dentry>> namei(user_ptr<const char> path)
{
    return __namei(path, lookup_flag::follow_final_link);
}

// For `__open_namei`, in place of the access mode of the open flags.
inline constexpr unsigned OPEN_FOR_WRITE = to_underlying(file_mode::write);

// Resolves, checks, creates and truncates as an open with these flags does.
result<ref<dentry>> __open_namei(const char* path, unsigned open_flags, mode_t mode, ref<dentry> base);

// The caller holds `i_sem` of the directories.
int vfs_create(inode& dir, dentry& entry, mode_t mode);
int vfs_mkdir(inode& dir, dentry& entry, mode_t mode);
int vfs_mknod(inode& dir, dentry& entry, mode_t mode, dev_t device);
int vfs_symlink(inode& dir, dentry& entry, const char* text);
int vfs_link(dentry& old_entry, inode& dir, dentry& new_entry);
int vfs_unlink(inode& dir, dentry& entry);
int vfs_rmdir(inode& dir, dentry& entry);
int vfs_rename(inode& old_dir, dentry& old_entry, inode& new_dir, dentry& new_entry);

result<ref<dentry>> do_mknod(const char* path, mode_t mode, dev_t device);
int unlink_by_name(const char* path, ref<dentry> base);

// For file systems that keep a link's text themselves.
int vfs_readlink(dentry& entry, user_ptr<char> buffer, int size, const char* text);

// Inline, since a frame here would be paid for at every level of nesting.
[[gnu::always_inline]] inline result<ref<dentry>> vfs_follow_link(dentry& entry, ref<dentry> base,
                                                                  lookup_flags flags, const char* text)
{
    update_atime(*entry.d_inode);
    return lookup_dentry(text, move(base), flags);
}

// For those that keep it in the link's first page.
int page_readlink(dentry& entry, user_ptr<char> buffer, int size);
result<ref<dentry>> page_follow_link(dentry& entry, ref<dentry> base, lookup_flags flags);
extern const inode_operations page_symlink_inode_operations;
