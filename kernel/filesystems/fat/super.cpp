// Mounting FAT volumes: the mount options, the boot sector and the choice of FAT width, the FAT32
// information sector, the root directory, and taking a volume down.
//
// The FAT core has no file-system type of its own: the long-name layer mounts through it. A volume found
// damaged is made read-only by `fat_fs_panic`.

#include "fat.h"

#include <kavro/block/block_device.h>
#include <kavro/core/initcall.h>
#include <kavro/core/log.h>
#include <kavro/core/task.h>
#include <kavro/lib/format.h>
#include <kavro/lib/string.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/files_table.h>

namespace {

// Turns a mount option string and a device's first block into a filled fat_volume and a superblock
// with a root dentry, and undoes this at unmount. fat_read_super drives the mount: options first,
// then the boot sector, the sector I/O format, the character sets and the root. Damage found in
// the boot sector is gathered in boot_facts::invalid rather than returned at once, so that the
// volume can still be reported before it is refused. Resources taken along the way hang off
// fat_volume, where mount_failed and fat_put_super find them. This semaphore is shared by all
// volumes, while fat_lock belongs to one.
semaphore creation_lock;

// The width follows from the clusters, where the boot sector gives a 16-bit FAT length, as every tool that
// makes and checks volumes draws the line: fewer than this are FAT12.
constexpr u32 fat16_least_clusters = 4085;

// Device blocks that a volume may be read in: one, two or four sectors.
bool fat_blocksize_allowed(u32 size)
{
    return size == SECTOR_SIZE || size == 2 * SECTOR_SIZE || size == 4 * SECTOR_SIZE;
}

// Choices needed only while mounting; those that outlive the mount go to fat_options in the volume
// record. A fat_width of 0 means that no width was asked for.
struct parsed_options {
    int fat_width = 0;
    u32 blocksize = SECTOR_SIZE;
    bool debug = false;
    char cvf_format[21] = {};
    char cvf_options[101] = {};
};

// A whole number with C base prefixes, nothing after it.
bool parse_whole(const char* value, unsigned base, u32& number)
{
    // An option without "=" arrives here as null and one with nothing after "=" as an empty
    // string; neither is a number.
    if (!value || !*value)
        return false;
    char* end;
    number = static_cast<u32>(simple_strtoul(value, &end, base));
    // Parsing stops at the first character that is no digit: "0x10" gives 16 and "010" gives 8 in
    // base 0, but "16k" stops at the k and is refused. The number has been stored by then, so a
    // caller must not use it after false.
    return *end == 0;
}

// Accepts either the single letter or the full word at the same index, so "r" and "relaxed" both
// store 'r'. The order of letters must match that of words. Without a match the old choice stays
// and the caller refuses the mount.
bool letter_option(const char* value, const char* letters, const char* const (&words)[3], char& into)
{
    for (int i = 0; i < 3; i++) {
        if ((value[0] == letters[i] && value[1] == 0) || strings_equal(value, words[i])) {
            into = letters[i];
            return true;
        }
    }
    return false;
}

// Handles one option whose "," and "=" have already been cut to terminators; value is null when
// there was no "=". False fails the whole mount. A name that matches nothing is accepted, because
// options such as "utf8" or "nonumtail" are read later by the long-name layer from the same text.
bool parse_word(char* name, char* value, parsed_options& parsed, fat_options& options)
{
    if (strings_equal(name, "check")) {
        return !value || letter_option(value, "rns", {"relaxed", "normal", "strict"}, options.name_check);
    } else if (strings_equal(name, "conv")) {
        return !value || letter_option(value, "bta", {"binary", "text", "auto"}, options.conversion);
    } else if (strings_equal(name, "dots")) {
        options.dotsOK = true;
    } else if (strings_equal(name, "nodots")) {
        options.dotsOK = false;
    } else if (strings_equal(name, "showexec")) {
        options.showexec = true;
    } else if (strings_equal(name, "dotsOK")) {
        if (!value)
            return true;
        if (strings_equal(value, "yes"))
            options.dotsOK = true;
        else if (strings_equal(value, "no"))
            options.dotsOK = false;
        else
            return false;
    } else if (strings_equal(name, "uid")) {
        return parse_whole(value, 0, options.uid);
    } else if (strings_equal(name, "gid")) {
        return parse_whole(value, 0, options.gid);
    } else if (strings_equal(name, "umask")) {
        // Read in base 8 whatever the prefix, so "22" and "022" both give octal 22, which is 18.
        u32 mask;
        if (!parse_whole(value, 8, mask))
            return false;
        options.fs_umask = static_cast<u16>(mask);
    } else if (strings_equal(name, "debug")) {
        if (value)
            return false;
        parsed.debug = true;
    } else if (strings_equal(name, "fat")) {
        u32 width;
        if (!parse_whole(value, 0, width) || (width != 12 && width != 16 && width != 32))
            return false;
        parsed.fat_width = static_cast<int>(width);
    } else if (strings_equal(name, "quiet")) {
        if (value)
            return false;
        options.quiet = true;
    } else if (strings_equal(name, "blocksize")) {
        u32 size;
        if (!parse_whole(value, 0, size) || !fat_blocksize_allowed(size))
            return false;
        parsed.blocksize = size;
    } else if (strings_equal(name, "sys_immutable")) {
        if (value)
            return false;
        options.sys_immutable = true;
    } else if (strings_equal(name, "codepage")) {
        if (!value)
            return true;
        u32 page;
        if (!parse_whole(value, 0, page))
            return false;
        options.codepage = static_cast<u16>(page);
        printk("MSDOS FS: Using codepage %d\n", options.codepage);
    } else if (strings_equal(name, "iocharset")) {
        if (!value || !*value)
            return true;
        // The value lies in the caller's option text, which is only cut into words for the length
        // of this call, so the volume keeps its own copy. From here on the copy belongs to
        // options.iocharset and is freed by mount_failed or fat_put_super.
        size_t length = strlen(value);
        char* copy = static_cast<char*>(kmalloc(length + 1, MEM_KERNEL));
        if (!copy)
            return false;
        memcpy(copy, value, length + 1);
        // The option may be given twice; the earlier copy goes before the pointer is replaced.
        kfree(options.iocharset);
        options.iocharset = copy;
        printk("MSDOS FS: IO charset %s\n", copy);
    } else if (strings_equal(name, "cvf_format")) {
        if (!value)
            return false;
        // The limit is one less than the array, whose last byte stays zero from its initialiser,
        // so a longer value is cut but still terminated. The same holds for cvf_options with 100
        // of 101.
        strncpy(parsed.cvf_format, value, 20);
    } else if (strings_equal(name, "cvf_options")) {
        if (!value)
            return false;
        strncpy(parsed.cvf_options, value, 100);
    }
    return true;
}

// Sets the defaults, then cuts the text into words in place and hands each to parse_word; a later
// word overrides an earlier one. With no text the defaults stand.
bool fat_parse_options(char* text, parsed_options& parsed, fat_options& options)
{
    options.name_check = 'n';
    options.conversion = 'b';
    options.uid = current->fsuid;
    options.gid = current->fsgid;
    // A task without file-system state has no umask to inherit, so octal 022 is used.
    options.fs_umask = static_cast<u16>(current->fs ? current->fs->umask : 022);
    options.codepage = 0;
    // Null before the first word is parsed, since both a repeated option and mount_failed free
    // whatever this points to.
    options.iocharset = nullptr;
    options.quiet = options.showexec = options.sys_immutable = options.dotsOK = options.utf8 = false;
    if (!text)
        return true;
    // The words are put back together, so that the long-name layer can read the same text.
    char* word = text;
    while (word) {
        char* comma = strchr(word, ',');
        if (comma)
            *comma = 0;
        char* equals = strchr(word, '=');
        if (equals)
            *equals = 0;
        bool accepted = parse_word(word, equals ? equals + 1 : nullptr, parsed, options);
        // Both separators are restored before the result is looked at, so the text is whole again
        // even when the word is refused.
        if (equals)
            *equals = '=';
        if (comma)
            *comma = ',';
        if (!accepted)
            return false;
        word = comma ? comma + 1 : nullptr;
    }
    return true;
}

// Rounds down: 8 gives 3, and both 1 and 0 give 0. Callers pass powers of two, for which the
// result is exact.
unsigned log2_of(u32 value)
{
    unsigned bits = 0;
    while (value >>= 1)
        bits++;
    return bits;
}

// Each pointer is nulled as its table is unloaded, so a second call finds nothing to release.
void release_character_sets(fat_volume& volume)
{
    if (volume.nls_disk) {
        unload_nls(exchange(volume.nls_disk, nullptr));
        volume.options.codepage = 0;
    }
    if (volume.nls_io)
        unload_nls(exchange(volume.nls_io, nullptr));
}

// What every failed mount gives back.
superblock* mount_failed(fat_volume& volume)
{
    // Character sets are not given back here: load_character_sets drops what it took when it
    // fails, and the failure of the root calls release_character_sets first.
    if (volume.options.iocharset) {
        printk("VFS: freeing iocharset=%s\n", volume.options.iocharset);
        kfree(exchange(volume.options.iocharset, nullptr));
    }
    if (volume.cvf_private)
        kfree(exchange(volume.cvf_private, nullptr));
    return nullptr;
}

// Loads the table for short names on the disk and the one for names as programs give them. A set
// that the mount asked for by name must load or the mount fails; a built-in choice that is absent
// falls back to the default table. On false, neither table is held.
bool load_character_sets(fat_volume& volume)
{
    fat_options& options = volume.options;
    char name[16];
    // Codepage 0 means none was asked for, and "cp437" is tried. The longest name, "cp65535", fits
    // the buffer easily.
    snprintf(name, sizeof name, "cp%d", options.codepage ? options.codepage : 437);
    volume.nls_disk = load_nls(name);
    if (!volume.nls_disk) {
        if (options.codepage)
            return false;
        options.codepage = 0;
        volume.nls_disk = load_nls_default();
    }
    if (options.isvfat) {
        volume.nls_io = load_nls(options.iocharset ? options.iocharset : "iso8859-1");
        if (!volume.nls_io && options.iocharset) {
            // The disk table was loaded above and no caller releases it after a failure here.
            unload_nls(exchange(volume.nls_disk, nullptr));
            return false;
        }
    }
    if (!volume.nls_io)
        volume.nls_io = load_nls_default();
    return true;
}

// What the boot sector says that the volume record keeps no place for: the mount's report and its checks use
// it.
struct boot_facts {
    // Bytes per sector as the boot sector states it, which may be a multiple of SECTOR_SIZE.
    u32 logical_size = 0;
    u32 capacity = 0; // clusters that the FAT has entries for
    u8 media = 0;
    u16 total16 = 0;
    u32 total32 = 0;
    bool invalid = false;
};

// The device's own sector size comes before the options, which may still choose a larger block.
bool take_mount_options(dev_t device, char* text, parsed_options& parsed, fat_options& options)
{
    int hard_size = hardsect_size_of(device);
    if (hard_size != int(SECTOR_SIZE)) {
        printk("MSDOS: Hardware sector size is %d\n", hard_size);
        // Becomes the default that a blocksize option can replace.
        parsed.blocksize = static_cast<u32>(hard_size);
    }
    // The size is checked after parsing because it may have come from the device instead of an
    // option: a hardware size of 4096 that no option replaces fails here.
    return fat_parse_options(text, parsed, options) && fat_blocksize_allowed(parsed.blocksize);
}

// FAT32 keeps its free-cluster count in an information sector, which must lie in the block already read.
bool read_fsinfo(fat_volume& volume, const buffer_head& boot_block, u32 logical_size, size_t first_size)
{
    u32 info_sector = boot_block.data_as<fat_boot_sector>()->info_sector;
    // An information sector of 0 is taken as sector 1, the one after the boot sector.
    volume.fsinfo_offset = (info_sector ? info_sector : 1) * logical_size + FAT_FSINFO_OFFSET;
    // The record is read straight out of the boot block's buffer, so its end must not pass the
    // bytes read. This makes the volume invalid, whereas a wrong signature below only leaves the
    // free count unknown, written as -1.
    if (volume.fsinfo_offset + 32 > first_size) {
        printk("fat_read_super: Bad fsinfo_offset\n");
        return false;
    }
    const auto& info = *reinterpret_cast<const fat_fsinfo*>(boot_block.b_data + volume.fsinfo_offset);
    if (info.signature == FAT_FSINFO_SIGNATURE) {
        // Checked against the clusters once they are known.
        volume.free_clusters = static_cast<s32>(info.free_clusters.value());
    } else {
        printk("fat_read_super: Did not find valid FSINFO signature. Found 0x%x\n", info.signature.value());
        volume.free_clusters = -1;
    }
    return true;
}

// The cluster size, the FAT width and where the FATs, the root directory and the data area lie.
boot_facts read_boot_sector(fat_volume& volume, const buffer_head& boot_block, size_t first_size,
                            const parsed_options& parsed, bool silent)
{
    const auto& boot = *boot_block.data_as<fat_boot_sector>();
    boot_facts facts;
    facts.logical_size = boot.sector_size;
    // Boot sector quantities count logical sectors, while the volume record counts units of
    // SECTOR_SIZE; m converts between them. With 2048-byte logical sectors m is 4, and a cluster
    // of 2 of them becomes 8.
    u32 m = facts.logical_size / SECTOR_SIZE;
    u32 cluster_size = boot.cluster_size * m;
    // A power of two shares no bit with the number below it: 8 & 7 is 0, but 6 & 5 is 4. Shifts by
    // cluster_bits rely on this.
    if (!cluster_size || (cluster_size & (cluster_size - 1))) {
        if (!silent)
            printk("fatfs: bogus cluster size\n");
        facts.invalid = true;
        cluster_size = 1;
    }
    volume.cluster_size = static_cast<u16>(cluster_size);
    volume.cluster_bits = static_cast<u16>(SECTOR_SHIFT + log2_of(cluster_size));
    volume.fats = boot.fats;
    volume.fat_start = static_cast<u16>(boot.reserved * m);
    // FAT32 is recognised by its length fields alone, before any cluster is counted, and a fat
    // option does not override it.
    bool fat32 = boot.fat_length == 0 && boot.fat32_length != 0;
    if (fat32) {
        volume.fat_length = boot.fat32_length * m;
        volume.root_cluster = boot.root_cluster;
        if (!read_fsinfo(volume, boot_block, facts.logical_size, first_size))
            facts.invalid = true;
    } else {
        volume.fat_length = boot.fat_length * m;
        volume.root_cluster = 0;
        volume.free_clusters = -1;
    }
    // The areas follow one another: reserved sectors, FATs, root directory, data. A floppy with 1
    // reserved sector, 2 FATs of 9 and 224 root entries has its root at 1 + 2 * 9 = 19, which
    // takes 14 sectors, so data starts at 33. Without fixed root entries the data follows the FATs
    // directly.
    volume.dir_start = volume.fat_start + volume.fats * volume.fat_length;
    volume.dir_entries = boot.dir_entries;
    u32 root_sectors = 0;
    if (volume.dir_entries && m)
        root_sectors = (volume.dir_entries / MSDOS_DPS + m - 1) / m * m;
    volume.data_start = volume.dir_start + root_sectors;
    // The 16-bit total wins when it is not zero; larger volumes leave it zero and use the 32-bit
    // one.
    u32 total = (boot.sectors ? u32{boot.sectors} : u32{boot.total_sect}) * m;
    // A total smaller than the metadata would wrap around in unsigned arithmetic, so it counts as
    // no data.
    u32 data_sectors = total > volume.data_start ? total - volume.data_start : 0;
    // Keeps the divisions below from dividing by zero; capacity stays 0.
    if (!boot.cluster_size || !m) {
        facts.invalid = true;
    } else {
        volume.clusters = data_sectors / boot.cluster_size / m;
        volume.fat_bits = static_cast<u8>(fat32                                    ? 32
                                          : parsed.fat_width                       ? parsed.fat_width
                                          : volume.clusters < fat16_least_clusters ? 12
                                                                                   : 16);
        // A FAT sector holds 4096 bits. The floppy with 2880 sectors has 2847 clusters, hence
        // FAT12, and its 9 FAT sectors hold 9 * 4096 / 12 = 3072 entries. The product is taken in
        // 64 bits, since a FAT32 length could overflow 32.
        facts.capacity = static_cast<u32>(u64{volume.fat_length} * 4096 / volume.fat_bits);
    }
    // Cluster numbers start at 2, so a volume needs clusters + 2 entries. A small excess is let
    // through: with 3072 entries, up to 3073 clusters pass, and fat_read_super then trims the
    // count to what the FAT covers.
    if (!volume.fats || volume.dir_entries % MSDOS_DPS ||
        u64{volume.clusters} + 2 > u64{facts.capacity} + 3 || facts.capacity < 2 ||
        facts.logical_size % SECTOR_SIZE || !facts.logical_size || !boot.secs_track || !boot.heads)
        facts.invalid = true;
    // File blocks are mapped in whole device blocks: a cluster and the data area must start on one.
    u32 per_block = parsed.blocksize / SECTOR_SIZE;
    // With 1024-byte blocks per_block is 2, so one-sector clusters or an odd data start such as 33
    // are refused. The same volume can mount with 512-byte blocks.
    if (!facts.invalid && ((volume.cluster_size % per_block) || (volume.data_start % per_block))) {
        if (!silent)
            printk("fatfs: cluster size or data start not a multiple of the block size %u\n",
                   parsed.blocksize);
        facts.invalid = true;
    }
    facts.media = boot.media;
    facts.total16 = boot.sectors;
    facts.total32 = boot.total_sect;
    return facts;
}

// A compressed-volume format that recognises the volume takes over its sector I/O once the mount succeeds.
const cvf_format* choose_format(superblock& sb, parsed_options& parsed, bool& invalid)
{
    // Detection is skipped when the options say "none"; a negative slot means that no format
    // claimed the volume.
    const cvf_format* found = nullptr;
    if (!strings_equal(parsed.cvf_format, "none")) {
        int slot = cvf_detect(sb, parsed.cvf_format);
        if (slot >= 0)
            found = cvf_format_in_slot(slot);
    }
    // Installed in any case, so that sector I/O works during the rest of the mount. A detected
    // format is only returned here, and fat_read_super puts it in place as its last step.
    fat_sb(sb).cvf_format = parsed.blocksize == SECTOR_SIZE ? &plain_format : &big_blocks_format;
    if (found && found->mount && found->mount(sb, parsed.cvf_options))
        invalid = true;
    return found;
}

void report_volume(const fat_volume& volume, const boot_facts& facts, u32 blocksize)
{
    const fat_options& o = volume.options;
    printk("[MS-DOS FS,FAT %d,check=%c,conv=%c,uid=%d,gid=%d,umask=%03o%s]\n", volume.fat_bits, o.name_check,
           o.conversion, o.uid, o.gid, o.fs_umask,
           volume.cluster_size % 2 == 0 && volume.data_start % 2 == 0 ? ",bmap" : "");
    printk("[me=0x%x,cs=%d,#f=%d,fs=%d,fl=%ld,ds=%ld,de=%d,data=%ld,se=%d,ts=%ld,ls=%d,rc=%ld,fc=%u]\n",
           facts.media, volume.cluster_size, volume.fats, volume.fat_start,
           static_cast<long>(volume.fat_length), static_cast<long>(volume.dir_start), volume.dir_entries,
           static_cast<long>(volume.data_start), facts.total16, static_cast<long>(facts.total32),
           facts.logical_size, static_cast<long>(volume.root_cluster),
           static_cast<unsigned>(volume.free_clusters));
    printk("Transaction block size = %d\n", blocksize);
}

// The root directory has no entry of its own: its inode is made from the volume record.
bool attach_root(superblock& sb)
{
    // The reference drops the inode on the early returns. Once moved into d_alloc_root it is no
    // longer held here, and detach leaves the dentry's reference with the superblock.
    ref<inode> root = get_empty_inode();
    if (!root)
        return false;
    root->i_sb = &sb;
    root->i_dev = sb.s_dev;
    root->i_ino = MSDOS_ROOT_INO;
    if (fat_fill_root(*root) != 0) {
        printk("get root inode failed\n");
        return false;
    }
    // Hashed only after fat_fill_root has succeeded, so a lookup by number cannot find a half-made
    // root.
    insert_inode_hash(*root);
    sb.s_root = d_alloc_root(move(root)).detach();
    if (!sb.s_root) {
        printk("get root inode failed\n");
        return false;
    }
    return true;
}

// A mount that fails after the device's block size was changed puts the default back.
superblock* mount_failed_on(dev_t device, fat_volume& volume)
{
    set_blocksize(device, BLOCK_SIZE);
    return mount_failed(volume);
}

} // namespace

const char* fat_device_name(const superblock& sb)
{
    return bdevname(sb.s_dev);
}

void lock_fat(superblock& sb)
{
    // Sleeps until the lock is free, so it must not be taken where sleeping is forbidden, nor
    // again by its holder.
    sem_down(fat_sb(sb).fat_lock);
}

void unlock_fat(superblock& sb)
{
    sem_up(fat_sb(sb).fat_lock);
}

void fat_lock_creation()
{
    sem_down(creation_lock);
}

void fat_unlock_creation()
{
    sem_up(creation_lock);
}

void fat_fs_panic(superblock& sb, const char* message)
{
    // Taken before the flag is set, so the notice about turning read-only appears only when the
    // state really changes.
    bool was_writable = !is_read_only_volume(sb);
    sb.s_flags |= MS_RDONLY;
    printk("Filesystem panic (dev %s).\n  %s\n", fat_device_name(sb), message);
    if (was_writable)
        printk("  File system has been set read-only\n");
}

// Returns the superblock, or null after giving back what was taken. Failures before the first
// set_blocksize end in mount_failed, later ones in mount_failed_on, which also restores the block
// size. A new step that can fail has to keep to this split and undo the steps before it.
superblock* fat_read_super(superblock& sb, char* options, bool silent, const inode_operations* dir_ops)
{
    fat_volume& volume = sb.s_fs_info.emplace<fat_volume>();
    dev_t device = sb.s_dev;
    volume.options.isvfat = true; // only the long-name layer mounts through here
    volume.dir_ops = dir_ops;
    sb.s_op = &fat_super_operations;

    parsed_options parsed;
    if (!take_mount_options(device, options, parsed, volume.options))
        return mount_failed(volume);
    u32 blocksize = parsed.blocksize;

    fat_cluster_cache_setup();
    // At least 1024 bytes, so that with 512-byte sectors the read also covers sector 1, where the
    // FAT32 information sector usually lies.
    size_t first_size = blocksize == 2048 ? 2048 : 1024;
    set_blocksize(device, first_size);
    ref<buffer_head> boot_block = bread(device, 0, first_size);
    if (!boot_block || !buffer_uptodate(*boot_block)) {
        printk("FAT bread failed\n");
        return mount_failed_on(device, volume);
    }
    boot_facts facts = read_boot_sector(volume, *boot_block, first_size, parsed, silent);
    // The buffer is let go before the device's block size changes under it; what is still needed
    // has been copied into facts and the volume.
    boot_block.reset();
    set_blocksize(device, blocksize);
    sb.s_blocksize = blocksize;
    sb.s_blocksize_bits = static_cast<u8>(log2_of(blocksize));
    volume.transfer_size = blocksize;

    const cvf_format* found = choose_format(sb, parsed, facts.invalid);
    if (facts.invalid || parsed.debug)
        report_volume(volume, facts, blocksize);
    // Trims clusters that have no FAT entry: 3072 entries serve 3070 clusters. A detected
    // compressed format is exempt.
    if (!found && facts.capacity < volume.clusters + 2)
        volume.clusters = facts.capacity - 2;
    // Another system may have left the count wrong: one that cannot be is not known, and is counted when
    // first asked for. One that can be serves df, but no allocation is refused on its word alone.
    if (volume.free_clusters < -1 || static_cast<u32>(volume.free_clusters) > volume.clusters)
        volume.free_clusters = -1;
    volume.free_counted = false;
    // Refused only now, so that the format's own mount step could add its verdict and the report
    // could be printed.
    if (facts.invalid) {
        if (!silent)
            printk("VFS: Can't find a valid MSDOS filesystem on dev %s.\n", fat_device_name(sb));
        return mount_failed_on(device, volume);
    }
    sb.s_magic = MSDOS_SUPER_MAGIC;
    sem_init(volume.fat_lock);
    volume.prev_free = 0;

    if (!load_character_sets(volume))
        return mount_failed_on(device, volume);
    if (!attach_root(sb)) {
        release_character_sets(volume);
        return mount_failed_on(device, volume);
    }
    // Nothing after this can fail, so no error path has to lower the use count again.
    if (found) {
        volume.cvf_format = found;
        inc_cvf_format_use_count(found);
    }
    return &sb;
}

namespace {

void fat_put_super(superblock& sb)
{
    fat_volume& volume = fat_sb(sb);
    // The use count is lowered by version, matching the increase at the end of the mount.
    if (volume.cvf_format->version_id) {
        dec_cvf_format_use_count_by_version(volume.cvf_format->version_id);
        if (volume.cvf_format->unmount)
            volume.cvf_format->unmount(sb);
    }
    // A read-only mount writes nothing, not even a free count that it has counted.
    if (volume.fat_bits == 32 && !is_read_only_volume(sb))
        fat_clusters_flush(sb);
    // Follows the flush, which may still need the cache and the volume's block size.
    fat_cluster_cache_forget_device(sb.s_dev);
    set_blocksize(sb.s_dev, BLOCK_SIZE);
    release_character_sets(volume);
    kfree(exchange(volume.options.iocharset, nullptr));
}

int fat_statfs(superblock& sb, statfs_record& record)
{
    fat_volume& volume = fat_sb(sb);
    // A format with its own statfs answers alone, without the lock or the cluster count below.
    if (volume.cvf_format->statfs)
        return volume.cvf_format->statfs(sb, record, sizeof record);
    {
        // The test, the count and the store share one hold of the lock, so two callers do not both
        // walk the FAT, and the count cannot miss an allocation made under the same lock.
        lock_fat(sb);
        if (volume.free_clusters == -1) {
            long free = fat_count_free(sb);
            if (free < 0) {
                unlock_fat(sb);
                return static_cast<int>(free);
            }
            // Kept for later calls; free_counted marks it as counted here rather than read from
            // the disk.
            volume.free_clusters = static_cast<s32>(free);
            volume.free_counted = true;
        }
        unlock_fat(sb);
    }
    record = {};
    record.f_type = sb.s_magic;
    // Sizes are reported in clusters, so the block and free counts below need no conversion.
    record.f_bsize = cluster_bytes(sb);
    record.f_blocks = volume.clusters;
    record.f_bfree = record.f_bavail = static_cast<u32>(volume.free_clusters);
    record.f_namelen = volume.options.isvfat ? VFAT_NAME_MAX : FAT_SHORT_NAME_CHARS;
    return 0;
}

} // namespace

// The write_inode entry drops the result of fat_write_inode and reports 0.
constinit const superblock_operations fat_super_operations = {
    .write_inode = [](inode& node) { return fat_write_inode(node), 0; },
    .delete_inode = fat_delete_inode,
    .put_super = fat_put_super,
    .statfs = fat_statfs,
    .clear_inode = fat_clear_inode,
};

BOOT_CODE void fat_fs_init()
{
    // Both must be ready before the first volume is mounted, since they serve all volumes and not
    // one mount.
    sem_init(creation_lock);
    fat_inode_hash_setup();
}
INITCALL(fat_fs_init);
