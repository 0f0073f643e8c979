// The attribute requests of ext2 files: the inode flags and the generation number.

#include "ext2.h"

#include <asm/uaccess.h>
#include <kavro/core/capability.h>

namespace {

// Reads and changes an inode's flags and generation number through a user pointer to one 32-bit
// word. ext2_ioctl picks the request; both setters check the volume and the caller's rights before
// they fetch the word, and then mark the inode dirty.
bool owns_or_may(const inode& node)
{
    return current->fsuid == node.i_uid || capable(capability::fowner);
}

int set_flags(inode& node, user_ptr<u32> argument)
{
    if (on_read_only_volume(node))
        return -EROFS;
    if (!owns_or_may(node))
        return -EPERM;
    u32 wanted;
    if (get_user(wanted, argument))
        return -EFAULT;
    ext2_file_info& info = ext2_i(node);
    u32 guarded = EXT2_IMMUTABLE_FL | EXT2_APPEND_FL;
    // The exclusive or leaves the bits that would change, so clearing a guarded flag needs the
    // capability as much as setting it, while passing it back unchanged does not.
    if (((wanted ^ info.flags) & guarded) && !capable(capability::immutable))
        return -EPERM;
    // Bits outside the modifiable mask keep their old value, and a request to change them is
    // dropped without an error.
    info.flags = (wanted & EXT2_FL_USER_MODIFIABLE) | (info.flags & ~EXT2_FL_USER_MODIFIABLE);
    // Carries the new flags into the inode's in-memory flags and attribute bits, which would
    // otherwise keep the old behaviour.
    ext2_set_behaviour_bits(node);
    node.i_ctime = ext2_now();
    mark_inode_dirty(node);
    return 0;
}

int set_generation(inode& node, user_ptr<u32> argument)
{
    if (!owns_or_may(node))
        return -EPERM;
    if (on_read_only_volume(node))
        return -EROFS;
    u32 generation;
    if (get_user(generation, argument))
        return -EFAULT;
    node.i_gen_number = generation;
    node.i_ctime = ext2_now();
    mark_inode_dirty(node);
    return 0;
}

} // namespace

int ext2_ioctl(inode& node, file&, unsigned command, unsigned long argument)
{
    user_ptr<u32> word(argument);
    switch (command) {
    case EXT2_IOC_GETFLAGS:
        return put_user(ext2_i(node).flags & EXT2_FL_USER_VISIBLE, word) ? -EFAULT : 0;
    case EXT2_IOC_SETFLAGS:
        return set_flags(node, word);
    case EXT2_IOC_GETVERSION:
        return put_user(node.i_gen_number, word) ? -EFAULT : 0;
    case EXT2_IOC_SETVERSION:
        return set_generation(node, word);
    }
    return -ENOTTY;
}
