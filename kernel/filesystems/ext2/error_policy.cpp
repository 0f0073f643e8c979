// How damage found on a volume is reported: as an error, which the volume's policy may turn into a remount
// read-only or a panic; as a panic outright; or as a warning that changes nothing.
//
// One buffer serves all three. A report is formatted and printed without sleeping in between, so the
// buffer needs no lock on this one processor.

#include "ext2.h"

#include <kavro/core/log.h>
#include <kavro/vfs/device.h>

namespace {

char ext2_error_buf[1024];

const char* device_name(const superblock& sb)
{
    return bdevname(sb.s_dev);
}

void format_message(const char* format, va_list arguments)
{
    vsnprintf(ext2_error_buf, sizeof(ext2_error_buf), format, arguments);
}

// The disk learns of the first error at once: a crash soon after must not leave it looking sound.
void note_error(superblock& sb)
{
    if (is_read_only_volume(sb))
        return;
    ext2_volume_info& info = ext2_sb(sb);
    bool first = !(info.es->s_state & EXT2_ERROR_FS);
    info.mount_state |= EXT2_ERROR_FS;
    info.es->s_state |= EXT2_ERROR_FS;
    ext2_mark_super_dirty(sb);
    if (first)
        write_buffer_now(*info.sbh);
}

// A panic syncs every volume, and the sync waits for the super-block lock, which the allocators hold when
// they find damage: it is given up first. Nothing may write to the volume after that.
[[noreturn]] void stop_for_panic(superblock& sb, const char* function)
{
    if (sb.s_lock)
        sb.s_lock = false;
    sb.s_flags |= MS_RDONLY;
    panic("EXT2-fs panic (device %s): %s: %s\n", device_name(sb), function, ext2_error_buf);
}

bool policy_panics(superblock& sb)
{
    if (ext2_opt(sb, ext2_mount::errors_panic))
        return true;
    return ext2_es(sb).s_errors == EXT2_ERRORS_PANIC &&
           !ext2_sb(sb).mount_opt.has_any(ext2_mount::errors_continue | ext2_mount::errors_read_only);
}

bool policy_remounts(superblock& sb)
{
    if (ext2_opt(sb, ext2_mount::errors_read_only))
        return true;
    return ext2_es(sb).s_errors == EXT2_ERRORS_RO &&
           !ext2_sb(sb).mount_opt.has_any(ext2_mount::errors_continue | ext2_mount::errors_panic);
}

} // namespace

void ext2_error(superblock& sb, const char* function, const char* format, ...)
{
    note_error(sb);
    va_list arguments;
    va_start(arguments, format);
    format_message(format, arguments);
    va_end(arguments);
    if (policy_panics(sb))
        stop_for_panic(sb, function);
    printk(KERN_CRIT "EXT2-fs error (device %s): %s: %s\n", device_name(sb), function, ext2_error_buf);
    if (policy_remounts(sb) && !is_read_only_volume(sb)) {
        printk("Remounting filesystem read-only\n");
        sb.s_flags |= MS_RDONLY;
    }
}

void ext2_panic(superblock& sb, const char* function, const char* format, ...)
{
    note_error(sb);
    va_list arguments;
    va_start(arguments, format);
    format_message(format, arguments);
    va_end(arguments);
    stop_for_panic(sb, function);
}

void ext2_warning(superblock& sb, const char* function, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    format_message(format, arguments);
    va_end(arguments);
    printk(KERN_WARNING "EXT2-fs warning (device %s): %s: %s\n", device_name(sb), function, ext2_error_buf);
}
