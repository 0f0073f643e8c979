// What the FAT core offers modules: a compressed-volume format, or another name space over the same
// volumes, builds on these.

#include "fat.h"

#include <kavro/core/module.h>

namespace {

[[gnu::used]] void fat_exported_symbols()
{
    EXPORT_SYMBOL(fat_date_dos2unix);
    EXPORT_SYMBOL(fat_date_unix2dos);
    EXPORT_SYMBOL(fat_get_entry);
    EXPORT_SYMBOL(fat_scan);
    EXPORT_SYMBOL(fat_parent_ino);
    EXPORT_SYMBOL(fat_search_long);
    EXPORT_SYMBOL(fat_add_entries);
    EXPORT_SYMBOL(fat_new_dir);
    EXPORT_SYMBOL(fat_dir_empty);
    EXPORT_SYMBOL(fat_attach);
    EXPORT_SYMBOL(fat_detach);
    EXPORT_SYMBOL(fat_build_inode);
    EXPORT_SYMBOL(fat_write_inode);
    EXPORT_SYMBOL(fat_delete_inode);
    EXPORT_SYMBOL(fat_clear_inode);
    EXPORT_SYMBOL(fat_notify_change);
    EXPORT_SYMBOL(fat_truncate);
    EXPORT_SYMBOL(fat_get_block);
    EXPORT_SYMBOL(fat_cache_inval_inode);
    EXPORT_SYMBOL(fat_read_super);
    EXPORT_SYMBOL(fat_fs_panic);
    EXPORT_SYMBOL(fat_uni2esc);
    EXPORT_SYMBOL(fat_esc2uni);
    EXPORT_SYMBOL(register_cvf_format);
    EXPORT_SYMBOL(unregister_cvf_format);
    EXPORT_SYMBOL(vfat_fstype);
}

} // namespace
