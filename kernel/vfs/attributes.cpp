// Changing an inode's attributes, and who may.
//
// The checks use the file-system ids of the caller. Nothing here sleeps but the truncation of a size change.

#include <kavro/core/capability.h>
#include <kavro/core/time.h>
#include <kavro/memory/mm.h>
#include <kavro/vfs/superblock.h>

namespace {

// Attribute changes enter through notify_change, which stamps the times and then lets the file
// system's setattr take over, or else runs the default pair: inode_change_ok decides and may trim
// the mode, inode_setattr stores. The check must come first because the store refuses nothing.
// Access times from ordinary reads take a separate, shorter way that bypasses both.
bool owns(const inode& node)
{
    return current->fsuid == node.i_uid;
}

bool is_fowner(const inode& node)
{
    return owns(node) || capable(capability::fowner);
}

// Only the group's members, and the privileged, keep the set-group-id bit on a change.
mode_t without_foreign_setgid(mode_t mode, gid_t group)
{
    if (!in_group_p(group) && !capable(capability::fsetid))
        mode &= ~S_ISGID;
    return mode;
}

} // namespace

void update_atime(inode& node)
{
    u32 mount = mount_flags_of(node);
    if (mount & MS_RDONLY)
        return;
    if ((mount & MS_NOATIME) || node.i_flags.has(inode_flag::no_atime))
        return;
    // The directory variants of the flags spare directories alone; files on the same mount still
    // get their access time.
    if (is_directory(node) && ((mount & MS_NODIRATIME) || node.i_flags.has(inode_flag::no_dir_atime)))
        return;
    node.i_atime = xtime.tv_sec;
    mark_inode_dirty(node);
}

int notify_change(dentry& entry, attr_change& change)
{
    inode& node = *entry.d_inode;
    time_t now = xtime.tv_sec;
    // All three times are filled in regardless, but a time is stored only if its valid bit is set.
    change.ctime = now;
    if (!change.valid.has(attr_field::atime_given))
        change.atime = now;
    if (!change.valid.has(attr_field::mtime_given))
        change.mtime = now;
    // A file system with its own setattr must make the permission checks itself, as the default
    // ones are skipped.
    if (node.i_op->setattr)
        return node.i_op->setattr(entry, change);
    int error = inode_change_ok(node, change);
    if (!error)
        inode_setattr(node, change);
    return error;
}

int inode_change_ok(inode& node, attr_change& change)
{
    flags<attr_field> valid = change.valid;
    if (valid.has(attr_field::force))
        return 0;
    // An owner may restate the present uid, which a change of group alone does; handing the file
    // to someone else takes the capability.
    if (valid.has(attr_field::uid) && !(owns(node) && change.uid == node.i_uid) &&
        !capable(capability::chown))
        return -EPERM;
    if (valid.has(attr_field::gid) && !in_group_p(change.gid) && change.gid != node.i_gid &&
        !capable(capability::chown))
        return -EPERM;
    if (valid.has(attr_field::mode)) {
        if (!is_fowner(node))
            return -EPERM;
        // The bit is judged against the group the file will have, not the one it is leaving.
        change.mode =
            without_foreign_setgid(change.mode, valid.has(attr_field::gid) ? change.gid : node.i_gid);
    }
    if (valid.has_any(attr_field::atime_given | attr_field::mtime_given) && !is_fowner(node))
        return -EPERM;
    return 0;
}

void inode_setattr(inode& node, const attr_change& change)
{
    flags<attr_field> valid = change.valid;
    if (valid.has(attr_field::uid))
        node.i_uid = change.uid;
    if (valid.has(attr_field::gid))
        node.i_gid = change.gid;
    if (valid.has(attr_field::size))
        vmtruncate(node, change.size);
    if (valid.has(attr_field::atime))
        node.i_atime = change.atime;
    if (valid.has(attr_field::mtime))
        node.i_mtime = change.mtime;
    if (valid.has(attr_field::ctime))
        node.i_ctime = change.ctime;
    // The group was stored above, so this tests the new one. It also covers forced changes, which
    // left inode_change_ok before the mode was trimmed.
    if (valid.has(attr_field::mode))
        node.i_mode = without_foreign_setgid(change.mode, node.i_gid);
    mark_inode_dirty(node);
}
