// The operations of directories: looking up, making, linking, removing and renaming names.
//
// The virtual file system holds the directories' semaphores (and the volume's rename semaphore for a
// move between directories). An inode made for a name that could not be entered loses its link again,
// so that its last reference frees it.

#include "ext2.h"

#include <kavro/core/task.h>
#include <kavro/lib/string.h>
#include <kavro/vfs/namei.h>

namespace {

struct found_entry {
    ref<buffer_head> buffer;
    ext2_dir_entry* entry = nullptr;
    int error = 0;
};

found_entry find(inode& dir, const dentry& name)
{
    found_entry found;
    found.buffer = ext2_find_entry(dir, name.d_name.name, name.d_name.len, found.entry, found.error);
    return found;
}

// The entry of a name that is going away; one that holds another inode than the dentry's is -EIO.
found_entry find_named_inode(inode& dir, const dentry& name)
{
    found_entry found = find(dir, name);
    if (found.buffer && found.entry->inode != name.d_inode->i_ino) {
        found.buffer.reset();
        found.error = -EIO;
    }
    return found;
}

found_entry add(inode& dir, const dentry& name)
{
    found_entry added;
    added.buffer = ext2_add_entry(dir, name.d_name.name, name.d_name.len, added.entry, added.error);
    return added;
}

// The common end of the operations that make a name for a new inode.
int enter_new_inode(inode& dir, dentry& name, ref<inode> node)
{
    found_entry added = add(dir, name);
    int error = added.buffer ? ext2_commit_entry(dir, *added.entry, *added.buffer, node->i_ino, node->i_mode)
                             : added.error;
    if (error) {
        node->i_nlink--;
        mark_inode_dirty(*node);
        return error;
    }
    added.buffer.reset();
    d_instantiate(name, move(node));
    return 0;
}

// An inode whose last name is gone may be freed and given out again at once, so the disk must first lose
// that name: the sectors that held it are then written and waited for. A directory block may reach the
// disk in any state, so the rest of it can follow later.
void write_entry_block(inode& dir, buffer_head& buffer, const ext2_entry_span* last_link_gone = nullptr)
{
    mark_buffer_dirty(buffer, dirty_kind::metadata);
    if (ext2_is_sync(dir))
        write_buffer_now(buffer);
    else if (last_link_gone)
        (void)write_buffer_part_now(buffer, last_link_gone->offset, last_link_gone->length);
}

void directory_changed(inode& dir)
{
    dir.i_ctime = dir.i_mtime = ext2_now();
    ext2_i(dir).flags &= ~EXT2_INDEX_FL;
    mark_inode_dirty(dir);
}

result<ref<dentry>> ext2_lookup(inode& dir, dentry& name)
{
    if (name.d_name.len > EXT2_NAME_LEN)
        return fail(-ENAMETOOLONG);
    found_entry found = find(dir, name);
    ref<inode> node;
    if (found.buffer) {
        ino_t number = found.entry->inode;
        found.buffer.reset();
        node = iget4(*dir.i_sb, number); // which fails only when no inode can be had
        if (!node)
            return fail(-ENOMEM);
    } else if (found.error != -ENOENT) {
        // A name that cannot be looked for is not known to be missing.
        return fail(found.error);
    }
    d_add(name, move(node));
    return nullptr;
}

int ext2_create(inode& dir, dentry& name, mode_t mode)
{
    int error = -EIO;
    ref<inode> node = ext2_new_inode(&dir, mode, error);
    if (!node)
        return error;
    node->i_mode = mode;
    ext2_set_inode_operations(*node);
    mark_inode_dirty(*node);
    return enter_new_inode(dir, name, move(node));
}

int ext2_mknod(inode& dir, dentry& name, mode_t mode, dev_t device)
{
    int error = -EIO;
    ref<inode> node = ext2_new_inode(&dir, mode, error);
    if (!node)
        return error;
    node->i_uid = current->fsuid;
    init_special_inode(*node, mode, device);
    mark_inode_dirty(*node);
    return enter_new_inode(dir, name, move(node));
}

void fill_first_block(superblock& sb, buffer_head& block, ino_t self, ino_t parent)
{
    bool typed = ext2_sb(sb).feature_incompat & EXT2_FEATURE_INCOMPAT_FILETYPE;
    u8 type = typed ? to_underlying(ext2_file_type::directory) : 0;
    auto* dot = block.data_as<ext2_dir_entry>();
    dot->inode = static_cast<u32>(self);
    dot->rec_len = static_cast<u16>(EXT2_DIR_REC_LEN(1));
    dot->name_len = 1;
    dot->file_type = type;
    memcpy(dot->name, ".", 2);
    auto* dot_dot = reinterpret_cast<ext2_dir_entry*>(block.b_data + EXT2_DIR_REC_LEN(1));
    dot_dot->inode = static_cast<u32>(parent);
    dot_dot->rec_len = static_cast<u16>(sb.s_blocksize - EXT2_DIR_REC_LEN(1));
    dot_dot->name_len = 2;
    dot_dot->file_type = type;
    memcpy(dot_dot->name, "..", 3);
}

int ext2_mkdir(inode& dir, dentry& name, mode_t mode)
{
    if (dir.i_nlink >= EXT2_LINK_MAX)
        return -EMLINK;
    int error = -EIO;
    ref<inode> node = ext2_new_inode(&dir, S_IFDIR, error);
    if (!node)
        return error;
    superblock& sb = *dir.i_sb;
    node->i_op = &ext2_dir_iops;
    node->i_fop = &ext2_dir_fops;
    node->i_size = sb.s_blocksize;
    node->i_blocks = 0;
    ref<buffer_head> first = ext2_bread(*node, 0, true, error);
    if (!first) {
        node->i_nlink--;
        mark_inode_dirty(*node);
        return error;
    }
    fill_first_block(sb, *first, node->i_ino, dir.i_ino);
    node->i_nlink = 2;
    mark_buffer_dirty(*first, dirty_kind::metadata);
    first.reset();
    node->i_mode = S_IFDIR | (mode & ~S_IFMT);
    if (dir.i_mode & S_ISGID)
        node->i_mode |= S_ISGID;
    mark_inode_dirty(*node);

    found_entry added = add(dir, name);
    error = added.buffer ? ext2_commit_entry(dir, *added.entry, *added.buffer, node->i_ino, S_IFDIR)
                         : added.error;
    if (error) {
        node->i_nlink = 0;
        mark_inode_dirty(*node);
        return error;
    }
    dir.i_nlink++;
    ext2_i(dir).flags &= ~EXT2_INDEX_FL;
    mark_inode_dirty(dir);
    added.buffer.reset();
    d_instantiate(name, move(node));
    return 0;
}

int ext2_rmdir(inode& dir, dentry& name)
{
    found_entry found = find_named_inode(dir, name);
    if (!found.buffer)
        return found.error;
    inode& node = *name.d_inode;
    int empty = empty_dir(node);
    if (empty < 0)
        return empty;
    if (!empty)
        return -ENOTEMPTY;
    ext2_entry_span gone = ext2_span_of_entry(*found.buffer, *found.entry);
    int error = ext2_delete_entry(*found.entry, *found.buffer);
    dir.i_version = ++event;
    if (error)
        return error;
    write_entry_block(dir, *found.buffer, &gone);
    if (node.i_nlink != 2)
        ext2_warning(*dir.i_sb, "ext2_rmdir", "empty directory has nlink!=2 (%d)",
                     static_cast<int>(node.i_nlink));
    node.i_version = ++event;
    node.i_nlink = 0;
    node.i_size = 0;
    mark_inode_dirty(node);
    dir.i_nlink--;
    node.i_ctime = ext2_now();
    directory_changed(dir);
    d_delete(name);
    return 0;
}

int ext2_unlink(inode& dir, dentry& name)
{
    found_entry found = find_named_inode(dir, name);
    if (!found.buffer)
        return found.error;
    inode& node = *name.d_inode;
    if (!node.i_nlink) {
        ext2_warning(*dir.i_sb, "ext2_unlink", "Deleting nonexistent file (%lu), %d",
                     static_cast<unsigned long>(node.i_ino), static_cast<int>(node.i_nlink));
        node.i_nlink = 1;
    }
    ext2_entry_span gone = ext2_span_of_entry(*found.buffer, *found.entry);
    if (int error = ext2_delete_entry(*found.entry, *found.buffer))
        return error;
    dir.i_version = ++event;
    write_entry_block(dir, *found.buffer, node.i_nlink == 1 ? &gone : nullptr);
    directory_changed(dir);
    node.i_nlink--;
    mark_inode_dirty(node);
    node.i_ctime = dir.i_ctime;
    d_delete(name);
    return 0;
}

int ext2_symlink(inode& dir, dentry& name, const char* target)
{
    size_t length = strlen(target) + 1;
    if (length > dir.i_sb->s_blocksize)
        return -ENAMETOOLONG;
    int error = -EIO;
    ref<inode> node = ext2_new_inode(&dir, S_IFLNK, error);
    if (!node)
        return error;
    node->i_mode = S_IFLNK | S_IRWXUGO;
    ext2_file_info& info = ext2_i(*node);
    if (length <= sizeof(info.data)) {
        memcpy(info.data, target, length);
        node->i_size = length - 1;
        node->i_op = &ext2_fast_symlink_iops;
    } else {
        node->i_op = &page_symlink_inode_operations;
        node->i_mapping->a_ops = &ext2_page_ops;
        error = block_symlink(*node, target, length);
        if (error) {
            node->i_nlink--;
            mark_inode_dirty(*node);
            return error;
        }
    }
    mark_inode_dirty(*node);
    return enter_new_inode(dir, name, move(node));
}

int ext2_link(dentry& old_name, inode& dir, dentry& name)
{
    inode& node = *old_name.d_inode;
    if (is_directory(node))
        return -EPERM;
    if (node.i_nlink >= EXT2_LINK_MAX)
        return -EMLINK;
    found_entry added = add(dir, name);
    if (!added.buffer)
        return added.error;
    if (int error = ext2_commit_entry(dir, *added.entry, *added.buffer, node.i_ino, node.i_mode))
        return error;
    added.buffer.reset();
    node.i_nlink++;
    node.i_ctime = ext2_now();
    mark_inode_dirty(node);
    d_instantiate(name, share_ref(&node));
    return 0;
}

// The ".." entry of a directory that is being moved, checked before it is reached or changed.
ext2_dir_entry* parent_entry(inode& moved, ino_t parent, ref<buffer_head>& block)
{
    int error;
    block = ext2_bread(moved, 0, false, error);
    if (!block)
        return nullptr;
    ext2_dir_entry& self = *block->data_as<ext2_dir_entry>();
    if (!ext2_check_dir_entry("ext2_rename", &moved, self, *block, 0))
        return nullptr;
    auto& dot_dot = *reinterpret_cast<ext2_dir_entry*>(block->b_data + self.rec_len);
    if (!ext2_check_dir_entry("ext2_rename", &moved, dot_dot, *block, self.rec_len))
        return nullptr;
    return dot_dot.inode == parent ? &dot_dot : nullptr;
}

int ext2_rename(inode& old_dir, dentry& old_name, inode& new_dir, dentry& new_name)
{
    inode& moved = *old_name.d_inode;
    // A file saved by renaming its new version over the old one must leave one of them whole after a cut:
    // its bytes and its record are on the disk before the name that the old version loses can name it. A
    // file that others keep growing has no whole version to keep, and goes as it stands.
    if (new_name.d_inode && is_regular(moved))
        if (int error = ext2_sync_inode(moved); error && error != -EAGAIN)
            return error;
    found_entry old_found = find(old_dir, old_name);
    if (!old_found.buffer)
        return old_found.error == -ENOENT || old_found.error == 0 ? -ENOENT : old_found.error;
    if (old_found.entry->inode != moved.i_ino)
        return -ENOENT;

    inode* replaced = new_name.d_inode;
    found_entry new_found = find(new_dir, new_name);
    if (!new_found.buffer && new_found.error != -ENOENT)
        return new_found.error;
    if (new_found.buffer && !replaced)
        new_found.buffer.reset();

    ref<buffer_head> moved_block;
    ext2_dir_entry* dot_dot = nullptr;
    if (is_directory(moved)) {
        if (replaced) {
            int empty = empty_dir(*replaced);
            if (empty < 0)
                return empty;
            if (!empty)
                return -ENOTEMPTY;
        }
        dot_dot = parent_entry(moved, old_dir.i_ino, moved_block);
        if (!dot_dot)
            return -EIO;
        if (!replaced && &new_dir != &old_dir && new_dir.i_nlink >= EXT2_LINK_MAX)
            return -EMLINK;
    }
    bool added = !new_found.buffer;
    if (added) {
        new_found = add(new_dir, new_name);
        if (!new_found.buffer)
            return new_found.error;
    }

    new_dir.i_version = ++event;
    const u32 replaced_number = new_found.entry->inode;
    const u8 replaced_type = new_found.entry->file_type;
    const ext2_entry_span new_span = ext2_span_of_entry(*new_found.buffer, *new_found.entry);
    const ext2_entry_span old_span = ext2_span_of_entry(*old_found.buffer, *old_found.entry);
    // Where both names lie in one sector, the disk takes the change whole or not at all. The entry of a
    // replaced inode's last link must be off the disk before the inode can be freed, which the write of
    // the new name sees to.
    const bool in_one_sector = new_found.buffer == old_found.buffer.get() &&
                               new_span.in_one_sector_with(old_span) &&
                               (!replaced || (!is_directory(*replaced) && replaced->i_nlink > 1));
    new_found.entry->inode = static_cast<u32>(moved.i_ino);
    if (ext2_sb(*new_dir.i_sb).feature_incompat & EXT2_FEATURE_INCOMPAT_FILETYPE)
        new_found.entry->file_type = old_found.entry->file_type;
    // Otherwise the new name is on the disk before the old one goes, even within one block: a cut between
    // them leaves both, and the checker mends the link count.
    mark_buffer_dirty(*new_found.buffer, dirty_kind::metadata);
    if (!in_one_sector && !write_buffer_part_now(*new_found.buffer, new_span.offset, new_span.length)) {
        if (added)
            ext2_delete_entry(*new_found.entry, *new_found.buffer);
        else {
            new_found.entry->inode = replaced_number;
            new_found.entry->file_type = replaced_type;
        }
        mark_buffer_dirty(*new_found.buffer, dirty_kind::metadata);
        return -EIO;
    }
    moved.i_ctime = ext2_now();
    mark_inode_dirty(moved);

    // The new entry may lie in the same block; the old one is still where it was found.
    ext2_delete_entry(*old_found.entry, *old_found.buffer);
    old_dir.i_version = ++event;
    if (replaced) {
        replaced->i_nlink--;
        replaced->i_ctime = ext2_now();
        mark_inode_dirty(*replaced);
    }
    directory_changed(old_dir);
    if (dot_dot) {
        dot_dot->inode = static_cast<u32>(new_dir.i_ino);
        mark_buffer_dirty(*moved_block, dirty_kind::metadata);
        old_dir.i_nlink--;
        mark_inode_dirty(old_dir);
        if (replaced) {
            replaced->i_nlink--;
            mark_inode_dirty(*replaced);
        } else {
            new_dir.i_nlink++;
            ext2_i(new_dir).flags &= ~EXT2_INDEX_FL;
            mark_inode_dirty(new_dir);
        }
    }
    // The entry that held the replaced inode's last link is off the disk already.
    write_entry_block(old_dir, *old_found.buffer);
    return 0;
}

} // namespace

constinit const inode_operations ext2_dir_iops = {
    .create = ext2_create,
    .lookup = ext2_lookup,
    .link = ext2_link,
    .unlink = ext2_unlink,
    .symlink = ext2_symlink,
    .mkdir = ext2_mkdir,
    .rmdir = ext2_rmdir,
    .mknod = ext2_mknod,
    .rename = ext2_rename,
};
