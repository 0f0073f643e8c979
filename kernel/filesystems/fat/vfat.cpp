// Long names: the "vfat" file-system type. A name of up to 255 characters is stored in slots in front of
// an 8.3 short entry, its alias; this file checks names, makes aliases and slots, and gives directories
// their operations and their dentries a hash and comparison that ignore case.
//
// The virtual file system holds the directories' semaphores around each operation.
//
// Names reach the disk in the order that fat.h sets out.

#include "fat.h"

#include <kavro/abi/errno.h>
#include <kavro/core/initcall.h>
#include <kavro/core/log.h>
#include <kavro/core/timer.h>
#include <kavro/lib/ctype.h>
#include <kavro/lib/format.h>
#include <kavro/lib/string.h>
#include <kavro/memory/slab.h>

namespace {

constexpr int max_entries = FAT_MAX_SLOTS + 1;

// Where a located or inserted name lies.
struct slot_info {
    int slots;
    loff_t first_position;
    u32 location;
};

struct unicode_buffer {
    wchar16 text[FAT_MAX_LONG_CHARS + 13];
    int count;
    int padded;
};

bool in(const char* set, u32 c)
{
    return c && c < 0x80 && strchr(set, static_cast<int>(c));
}

constexpr char bad_long_chars[] = "*?<>|\":/\\";
constexpr char skip_chars[] = ".:\"?<>| ";
constexpr char replace_chars[] = "[];,+=";

bool strict(const fat_volume& volume)
{
    return volume.options.name_check == 's';
}

size_t without_trailing_dots(const char* name, size_t length)
{
    while (length && name[length - 1] == '.')
        length--;
    return length;
}

// Dentry operations.

u32 hash_name(const fat_volume& volume, const name_record& name, bool anycase)
{
    size_t length = without_trailing_dots(name.name, name.len);
    u32 hash = 0;
    for (size_t i = 0; i < length; i++) {
        u8 c = static_cast<u8>(name.name[i]);
        hash = name_hash_step(hash, anycase ? nls_tolower(*volume.nls_io, c) : c);
    }
    return hash;
}

int vfat_hash_anycase(dentry& parent, name_record& name)
{
    name.hash = hash_name(fat_sb(*parent.d_sb), name, true);
    return 0;
}

int vfat_hash_exact(dentry& parent, name_record& name)
{
    name.hash = hash_name(fat_sb(*parent.d_sb), name, false);
    return 0;
}

int compare(dentry& parent, const name_record& a, const name_record& b, bool anycase)
{
    size_t la = without_trailing_dots(a.name, a.len), lb = without_trailing_dots(b.name, b.len);
    if (la != lb)
        return 1;
    if (!anycase)
        return memcmp(a.name, b.name, la) ? 1 : 0;
    return fat_charset_strnicmp(*fat_sb(*parent.d_sb).nls_io, a.name, b.name, la) ? 1 : 0;
}

int vfat_compare_anycase(dentry& parent, const name_record& a, const name_record& b)
{
    return compare(parent, a, b, true);
}

int vfat_compare_exact(dentry& parent, const name_record& a, const name_record& b)
{
    return compare(parent, a, b, false);
}

bool vfat_dentry_revalidate(dentry& entry, lookup_flags)
{
    return entry.d_time == entry.d_parent->d_inode->i_version;
}

constinit const dentry_operations vfat_dentry_op_variants[4] = {
    {.d_hash = vfat_hash_anycase, .d_compare = vfat_compare_anycase},
    {.d_revalidate = vfat_dentry_revalidate, .d_hash = vfat_hash_anycase, .d_compare = vfat_compare_anycase},
    {.d_hash = vfat_hash_exact, .d_compare = vfat_compare_exact},
    {.d_revalidate = vfat_dentry_revalidate, .d_hash = vfat_hash_exact, .d_compare = vfat_compare_exact},
};

const dentry_operations* variant(const fat_volume& volume, bool missing)
{
    return &vfat_dentry_op_variants[(strict(volume) ? 2 : 0) + (missing ? 1 : 0)];
}

// Options.

bool vfat_parse_bool(const char* value, bool& into)
{
    if (!value || strings_equal(value, "1") || strings_equal(value, "yes") || strings_equal(value, "true"))
        into = true;
    else if (strings_equal(value, "0") || strings_equal(value, "no") || strings_equal(value, "false"))
        into = false;
    else
        return false;
    return true;
}

bool vfat_parse_options(char* text, fat_options& options)
{
    options.utf8 = options.uni_xlate = options.posix = false;
    options.numtail = true;
    bool accepted = true;
    for (char* word = text; word && accepted;) {
        char* comma = strchr(word, ',');
        if (comma)
            *comma = 0;
        char* equals = strchr(word, '=');
        if (equals)
            *equals = 0;
        const char* value = equals ? equals + 1 : nullptr;
        bool flag = false;
        if (strings_equal(word, "utf8"))
            accepted = vfat_parse_bool(value, options.utf8);
        else if (strings_equal(word, "uni_xlate"))
            accepted = vfat_parse_bool(value, options.uni_xlate);
        else if (strings_equal(word, "posix"))
            accepted = vfat_parse_bool(value, options.posix);
        else if (strings_equal(word, "nonumtail")) {
            accepted = vfat_parse_bool(value, flag);
            options.numtail = !flag;
        }
        if (equals)
            *equals = '=';
        if (comma)
            *comma = ',';
        word = comma ? comma + 1 : nullptr;
    }
    if (options.uni_xlate)
        options.utf8 = false;
    return accepted;
}

// Names.

int vfat_check_long_name(const char* name, size_t length, bool uni_xlate)
{
    if (length > VFAT_NAME_MAX)
        return -ENAMETOOLONG;
    if (length == 0 || name[length - 1] == ' ')
        return -EINVAL;
    for (size_t i = 0; i < length; i++) {
        u8 c = static_cast<u8>(name[i]);
        if (c == ':' && uni_xlate)
            continue;
        if (in(bad_long_chars, c))
            return -EINVAL;
    }
    if (length < 3)
        return 0;
    size_t base = 0;
    while (base < length && name[base] != '.')
        base++;
    if (base == 3) {
        constexpr const char* reserved_names[] = {"con", "prn", "nul", "aux"};
        for (const char* reserved : reserved_names)
            if (!strnicmp(name, reserved, 3))
                return -EINVAL;
    } else if (base == 4) {
        constexpr const char* numbered_names[] = {"com", "lpt"};
        for (const char* reserved : numbered_names)
            if (!strnicmp(name, reserved, 3) && name[3] >= '1' && name[3] <= '9')
                return -EINVAL;
    }
    return 0;
}

u8 disk_byte(const fat_volume& volume, wchar16 c)
{
    return nls_from_unicode(*volume.nls_disk, c);
}

// The short name's walk: shared by the check, which also wants no upper-case letters, and the builder.
int short_name_walk(const fat_volume& volume, const wchar16* name, int length, u8* out, bool check)
{
    const nls_table& set = *volume.nls_disk;
    if (out)
        memset(out, ' ', 11);
    int base = 0, ext = 0;
    bool in_ext = false;
    u8 last = 0;
    for (int i = 0; i < length; i++) {
        wchar16 c = name[i];
        if (c == '.' && !in_ext) {
            if (base == 0 || last == ' ')
                return -EINVAL;
            in_ext = true;
            last = 0;
            continue;
        }
        if (c == 0 || c == '.' || c == ':' || c < 0x20 || in(replace_chars, c))
            return -EINVAL;
        u8 b = disk_byte(volume, c);
        if (!b)
            return -EINVAL;
        u8 upper = set.charset2upper[b];
        if (check && (!upper || nls_tolower(set, upper) != b))
            return -EINVAL;
        if (!upper)
            upper = b;
        if (upper < 0x20 || in(replace_chars, upper) || upper == ':')
            return -EINVAL;
        if (i == 0 && (upper == DELETED_FLAG || upper == FORMAT_FILL))
            return -EINVAL;
        if (in_ext) {
            if (ext == 3)
                return -EINVAL;
            if (out)
                out[8 + ext] = upper;
            ext++;
        } else {
            if (base == 8)
                return -EINVAL;
            if (out)
                out[base] = upper;
            base++;
        }
        last = upper;
    }
    if (base == 0 || last == ' ' || (in_ext && ext == 0))
        return -EINVAL;
    return 0;
}

int vfat_check_short_name(const fat_volume& volume, const wchar16* name, int length)
{
    return short_name_walk(volume, name, length, nullptr, true);
}

int vfat_make_short_name(const fat_volume& volume, const wchar16* name, int length, u8* out)
{
    return short_name_walk(volume, name, length, out, false);
}

// 1 when an entry of that short name exists, 0 when none does, or an error.
int vfat_short_name_exists(inode& dir, const u8* name)
{
    int r = fat_scan(dir, name, nullptr);
    return r == 0 ? 1 : r == -ENOENT ? 0 : r;
}

u8 alias_byte(const fat_volume& volume, wchar16 c)
{
    u8 b = disk_byte(volume, c);
    if (!b || in(replace_chars, c))
        return '_';
    u8 upper = nls_toupper(*volume.nls_disk, b);
    return in(replace_chars, upper) ? '_' : upper;
}

int vfat_make_alias(inode& dir, const wchar16* name, int length, u8* alias)
{
    const fat_volume& volume = fat_sb(*dir.i_sb);
    bool has_blank = false;
    for (int i = 0; i < length; i++)
        has_blank |= name[i] == ' ';
    if (length <= 12 && !has_blank && !vfat_make_short_name(volume, name, length, alias)) {
        int exists = vfat_short_name_exists(dir, alias);
        if (exists < 0)
            return exists;
        return exists ? -EEXIST : 0;
    }
    int dot = -1;
    for (int i = length - 1; i >= 0; i--) {
        // NOLINTNEXTLINE(clang-analyzer-security.ArrayBound): the caller checked the length
        if (name[i] == '.') {
            dot = i;
            break;
        }
    }
    if (dot == length - 1)
        dot = -1;
    if (dot >= 0) {
        bool all_dropped = true;
        for (int i = 0; i < dot; i++)
            all_dropped &= in(skip_chars, name[i]);
        if (all_dropped)
            dot = -1;
    }
    int base_end = dot >= 0 ? dot : length;
    memset(alias, ' ', 11);
    int base = 0;
    for (int i = 0; i < base_end && base < 8; i++) {
        if (in(skip_chars, name[i]))
            continue;
        alias[base++] = alias_byte(volume, name[i]);
    }
    if (base == 0)
        return -EINVAL;
    if (dot >= 0) {
        int ext = 0;
        for (int i = dot + 1; i < length && ext < 3; i++) {
            if (in(skip_chars, name[i]))
                continue;
            alias[8 + ext++] = alias_byte(volume, name[i]);
        }
    }
    if (alias[0] == DELETED_FLAG || alias[0] == FORMAT_FILL)
        alias[0] = '_';

    int exists = vfat_short_name_exists(dir, alias);
    if (exists < 0)
        return exists;
    if (!volume.options.numtail && !exists)
        return 0;
    int p = min(base, 6);
    alias[p] = '~';
    for (char digit = '1'; digit <= '9'; digit++) {
        alias[p + 1] = static_cast<u8>(digit);
        exists = vfat_short_name_exists(dir, alias);
        if (exists <= 0)
            return exists;
    }
    // Nine taken: a number from the clock, counted down until one is free.
    p = min(base, 2);
    alias[p + 4] = '~';
    alias[p + 5] = static_cast<u8>('1' + ((jiffies >> 16) & 7));
    u32 v = jiffies & 0xffff;
    for (u32 tries = 0; tries < 0x10000; tries++, v -= 11) {
        char digits[16];
        snprintf(digits, sizeof digits, "%04X", v);
        memcpy(alias + p, digits, 4);
        exists = vfat_short_name_exists(dir, alias);
        if (exists <= 0)
            return exists;
    }
    return -EEXIST;
}

// Decodes the name as the program gave it. Whatever decodes to a character that cannot be stored, or to
// one that would change the name's meaning, is refused rather than passed over.
int vfat_name_to_ucs2(const fat_volume& volume, const char* name, size_t length, unicode_buffer& out)
{
    const auto* bytes = reinterpret_cast<const u8*>(name);
    int count = 0;
    for (size_t i = 0; i < length;) {
        u32 c;
        if (volume.options.utf8) {
            int used = utf8_decode(c, bytes + i, static_cast<int>(length - i));
            if (used < 0 || c > 0xffff)
                return -EINVAL;
            i += static_cast<size_t>(used);
        } else if (volume.options.uni_xlate && bytes[i] == ':') {
            if (length - i < 5)
                return -EINVAL;
            c = 0;
            for (size_t k = 1; k <= 4; k++) {
                if (!isxdigit(bytes[i + k]))
                    return -EINVAL;
                c = c << 4 | hex_digit_value(bytes[i + k]);
            }
            i += 5;
        } else {
            c = volume.nls_io->charset2uni[bytes[i]];
            i++;
        }
        if (c == 0 || c == '/')
            return -EINVAL;
        if (count == static_cast<int>(FAT_MAX_LONG_CHARS))
            return -ENAMETOOLONG;
        out.text[count++] = static_cast<wchar16>(c);
    }
    out.count = count;
    int padded = count;
    if (padded % 13) {
        out.text[padded++] = 0;
        while (padded % 13)
            out.text[padded++] = 0xffff;
    }
    out.padded = padded;
    return 0;
}

void store_slot_characters(msdos_dir_slot& slot, const wchar16* from)
{
    for (int i = 0; i < 5; i++)
        store_unaligned<u16>(slot.name0_4 + 2 * i, from[i]);
    for (int i = 0; i < 6; i++)
        store_unaligned<u16>(slot.name5_10 + 2 * i, from[5 + i]);
    for (int i = 0; i < 2; i++)
        store_unaligned<u16>(slot.name11_12 + 2 * i, from[11 + i]);
}

// The entries that store the name: slots, highest first, then the short entry.
int vfat_make_slots(inode& dir, const char* name, size_t length, msdos_dir_entry* entries, int& count)
{
    const fat_volume& volume = fat_sb(*dir.i_sb);
    auto* unicode = static_cast<unicode_buffer*>(kmalloc(sizeof(unicode_buffer), MEM_KERNEL));
    if (!unicode)
        return -ENOMEM;
    scope_exit release([&] { kfree(unicode); });
    if (int error = vfat_name_to_ucs2(volume, name, length, *unicode))
        return error;
    u8 short_name[11];
    if (!vfat_check_short_name(volume, unicode->text, unicode->count) &&
        !vfat_make_short_name(volume, unicode->text, unicode->count, short_name)) {
        memset(&entries[0], 0, sizeof entries[0]);
        memcpy(entries[0].name, short_name, 11);
        count = 1;
        return 0;
    }
    if (int error = vfat_make_alias(dir, unicode->text, unicode->count, short_name))
        return error;
    u8 checksum = fat_checksum(short_name);
    int slots = unicode->padded / 13;
    for (int i = 0; i < slots; i++) {
        int number = slots - i;
        auto& slot = *reinterpret_cast<msdos_dir_slot*>(&entries[i]);
        memset(&slot, 0, sizeof slot);
        slot.id = static_cast<u8>(number | (i == 0 ? SLOT_LAST : 0));
        slot.attr = ATTR_EXT;
        slot.alias_checksum = checksum;
        store_slot_characters(slot, unicode->text + 13 * (number - 1));
    }
    msdos_dir_entry& alias = entries[slots];
    memset(&alias, 0, sizeof alias);
    memcpy(alias.name, short_name, 11);
    count = slots + 1;
    return 0;
}

int vfat_prepare_entries(inode& dir, const char* name, size_t length, msdos_dir_entry* entries, int& count)
{
    const fat_volume& volume = fat_sb(*dir.i_sb);
    if (int error = vfat_check_long_name(name, length, volume.options.uni_xlate))
        return error;
    return vfat_make_slots(dir, name, length, entries, count);
}

constexpr loff_t entry_bytes = sizeof(msdos_dir_entry);

// The order in which the sectors of a run of entries are changed and written.
enum class run_order { forwards, backwards };

// Changes the `count` entries of the run from `first` through `change` (entry, its index in the run) a
// sector at a time, in the order given. Each sector but the last one changed is on the disk before the
// next is touched; the last one is written now too when `write_last`, else it is left to the cache.
// `last_too` may change more entries in the last sector, in the same write. 0, or -EIO.
template <typename Change, typename LastToo>
int change_run(inode& dir, loff_t first, int count, run_order order, bool write_last, Change change,
               LastToo last_too)
{
    superblock& sb = *dir.i_sb;
    loff_t end = first + count * entry_bytes;
    u32 low = static_cast<u32>(first >> SECTOR_SHIFT);
    u32 high = static_cast<u32>((end - 1) >> SECTOR_SHIFT);
    int error = 0;
    for (u32 step = 0; step <= high - low; step++) {
        u32 index = order == run_order::forwards ? low + step : high - step;
        int mapped_error;
        u32 device_sector = fat_bmap(dir, index, mapped_error);
        sector_ref sector = device_sector ? fat_sector_read(sb, device_sector) : sector_ref{};
        if (!sector)
            return -EIO;
        // No write of the sector may be under way while it changes: it would carry half the change.
        fat_wait_on_sector(sb, *sector.get());
        auto* entries = reinterpret_cast<msdos_dir_entry*>(sector.data());
        loff_t sector_start = loff_t{index} << SECTOR_SHIFT;
        for (loff_t at = max(first, sector_start); at < min(end, sector_start + SECTOR_SIZE);
             at += entry_bytes)
            change(entries[(at - sector_start) / entry_bytes], static_cast<int>((at - first) / entry_bytes));
        bool last = step == high - low;
        if (last)
            last_too(device_sector, entries);
        sector.mark_dirty();
        if (!last || write_last) {
            buffer_head* held = sector.get();
            if (int failed = fat_write_sectors_now(sb, &held, 1))
                error = failed;
        }
    }
    return error;
}

template <typename Change>
int change_run(inode& dir, loff_t first, int count, run_order order, bool write_last, Change change)
{
    return change_run(dir, first, count, order, write_last, change, [](u32, msdos_dir_entry*) {});
}

void erase_one(msdos_dir_entry& entry, bool slot)
{
    entry.name[0] = DELETED_FLAG;
    if (slot)
        entry.attr = 0;
}

// A name that a rename replaces, when its short entry lies in the sector given: its entries there are
// erased in the write that completes the new name.
void erase_in_sector(const slot_info& old, u32 device_sector, msdos_dir_entry* entries)
{
    if (old.location >> MSDOS_DPS_BITS != device_sector)
        return;
    loff_t short_position = old.first_position + old.slots * entry_bytes;
    loff_t sector_start = short_position & ~loff_t{SECTOR_SIZE - 1};
    for (loff_t at = max(old.first_position, sector_start); at <= short_position; at += entry_bytes)
        erase_one(entries[(at - sector_start) / entry_bytes], at != short_position);
}

// Leaves the cursor on the short entry, holding its sector. For a rename, `moved` is the file whose
// clusters, size and times the new entry takes, and `replaced` the old name; the new name is then on the
// disk when this returns, and so is the old name's erasure in the new short entry's sector.
int vfat_insert_entry(inode& dir, const name_record& wanted, bool is_dir, slot_info& info, dir_cursor& cursor,
                      inode* moved = nullptr, const slot_info* replaced = nullptr)
{
    const fat_volume& volume = fat_sb(*dir.i_sb);
    size_t length = without_trailing_dots(wanted.name, wanted.len);
    if (!length)
        return -EINVAL;
    auto* entries = static_cast<msdos_dir_entry*>(kmalloc(max_entries * sizeof(msdos_dir_entry), MEM_KERNEL));
    if (!entries)
        return -ENOMEM;
    scope_exit release([&] { kfree(entries); });
    long_name_match match;
    int found = fat_search_long(dir, wanted.name, length, !(volume.options.posix && strict(volume)), match);
    if (found > 0)
        return -EEXIST;
    if (found < 0)
        return found;
    int count;
    if (int error = vfat_prepare_entries(dir, wanted.name, length, entries, count))
        return error;
    loff_t start = fat_add_entries(dir, count, cursor);
    if (start < 0)
        return static_cast<int>(start);

    dir.i_atime = dir.i_ctime = dir.i_mtime = fat_now();
    mark_inode_dirty(dir);
    msdos_dir_entry& short_entry = entries[count - 1];
    u16 time, date;
    fat_date_unix2dos(dir.i_mtime, time, date);
    short_entry.time = short_entry.ctime = time;
    short_entry.date = short_entry.cdate = short_entry.adate = date;
    short_entry.ctime_ms = 0;
    short_entry.attr = is_dir ? ATTR_DIR : ATTR_ARCH;
    short_entry.lcase = CASE_LOWER_BASE | CASE_LOWER_EXT;
    set_entry_start(short_entry, 0);
    short_entry.size = 0;
    if (moved)
        fat_fill_entry(*moved, short_entry);

    cursor = dir_cursor{};
    int error = change_run(
        dir, start, count, run_order::forwards, moved != nullptr,
        [&](msdos_dir_entry& entry, int i) { entry = entries[i]; },
        [&](u32 device_sector, msdos_dir_entry* in_sector) {
            if (replaced)
                erase_in_sector(*replaced, device_sector, in_sector);
        });
    if (error)
        return error;
    cursor.position = start + (count - 1) * entry_bytes;
    if (fat_get_entry(dir, cursor) || cursor.read_failed)
        return -EIO;
    info.slots = count - 1;
    info.first_position = start;
    info.location = cursor.location;
    return 0;
}

int vfat_locate(inode& dir, const name_record& wanted, slot_info& info, dir_cursor& cursor)
{
    const fat_volume& volume = fat_sb(*dir.i_sb);
    size_t length = without_trailing_dots(wanted.name, wanted.len);
    long_name_match match;
    int found = fat_search_long(dir, wanted.name, length, !strict(volume), match);
    if (found == 0)
        return -ENOENT;
    if (found < 0)
        return found;
    info.slots = found - 1;
    info.first_position = match.long_position;
    cursor = dir_cursor{};
    cursor.position = match.short_position;
    if (fat_get_entry(dir, cursor) || cursor.read_failed)
        return -EIO;
    info.location = cursor.location;
    return 0;
}

// Erases the name from its short entry's sector backwards; `write_last` puts the first slot's sector, the
// last to change, on the disk now too (for a name in one sector, that is the short entry's).
void vfat_erase_entry(inode& dir, const slot_info& info, dir_cursor& cursor, bool write_last)
{
    dir.i_mtime = dir.i_atime = fat_now();
    dir.i_version = ++event;
    mark_inode_dirty(dir);
    cursor = dir_cursor{};
    change_run(dir, info.first_position, info.slots + 1, run_order::backwards, write_last,
               [&](msdos_dir_entry& entry, int i) { erase_one(entry, i < info.slots); });
}

ref<dentry> vfat_hashed_alias(inode& node)
{
    for (dentry& alias : node.i_dentry) {
        if (is_hashed(alias)) {
            ref_acquire(alias);
            return adopt_ref(&alias);
        }
    }
    return nullptr;
}

// Directory operations.

result<ref<dentry>> vfat_lookup(inode& dir, dentry& entry)
{
    const fat_volume& volume = fat_sb(*dir.i_sb);
    if (entry.d_name.len > VFAT_NAME_MAX)
        return fail(-ENAMETOOLONG);
    entry.d_op = variant(volume, false);
    slot_info info;
    dir_cursor cursor;
    int error = vfat_locate(dir, entry.d_name, info, cursor);
    ref<inode> node;
    if (error == -ENOENT) {
        entry.d_op = variant(volume, true);
    } else if (error) {
        return fail(error);
    } else {
        node = fat_build_inode(*dir.i_sb, *cursor.entry, info.location, error);
        cursor.buffer.reset();
        if (!node)
            return fail(error);
        if (ref<dentry> alias = vfat_hashed_alias(*node)) {
            if (d_invalidate(*alias))
                return alias;
        }
    }
    entry.d_time = dir.i_version;
    d_add(entry, move(node));
    return nullptr;
}

// Writes the entry of a new file or directory and makes its inode, which is newer than anything the
// directory has seen.
int vfat_new_entry(inode& dir, dentry& entry, bool directory, slot_info& info, ref<inode>& node)
{
    dir_cursor cursor;
    if (int error = vfat_insert_entry(dir, entry.d_name, directory, info, cursor))
        return error;
    int error;
    node = fat_build_inode(*dir.i_sb, *cursor.entry, info.location, error);
    cursor.buffer.reset();
    if (!node)
        return error;
    node->i_version = ++event;
    dir.i_version = event;
    return 0;
}

int vfat_create(inode& dir, dentry& entry, mode_t)
{
    slot_info info;
    ref<inode> node;
    if (int error = vfat_new_entry(dir, entry, false, info, node))
        return error;
    node->i_atime = node->i_mtime = node->i_ctime = fat_now();
    mark_inode_dirty(*node);
    entry.d_time = dir.i_version;
    d_instantiate(entry, move(node));
    return 0;
}

int vfat_mkdir(inode& dir, dentry& entry, mode_t)
{
    slot_info info;
    ref<inode> node;
    if (int error = vfat_new_entry(dir, entry, true, info, node))
        return error;
    dir.i_nlink++;
    node->i_nlink = 2;
    if (int failed = fat_new_dir(*node, dir, true)) {
        node->i_nlink = 0;
        node->i_mtime = node->i_atime = fat_now();
        fat_detach(*node);
        mark_inode_dirty(*node);
        dir_cursor doomed;
        vfat_erase_entry(dir, info, doomed, false);
        node.reset();
        dir.i_nlink--;
        return failed;
    }
    // Its entry names the new cluster now, so that a sync of the parent keeps the directory.
    fat_write_inode(*node);
    entry.d_time = dir.i_version;
    d_instantiate(entry, move(node));
    return 0;
}

void remove_name(inode& dir, dentry& entry, const slot_info& info, dir_cursor& cursor)
{
    inode& node = *entry.d_inode;
    node.i_nlink = 0;
    node.i_mtime = node.i_atime = fat_now();
    fat_detach(node);
    mark_inode_dirty(node);
    // The clusters are freed when the last user lets go: by then no entry on the disk names them.
    vfat_erase_entry(dir, info, cursor, fat_i(node).start != 0);
    d_delete(entry);
}

int vfat_unlink(inode& dir, dentry& entry)
{
    slot_info info;
    dir_cursor cursor;
    if (int error = vfat_locate(dir, entry.d_name, info, cursor))
        return error;
    remove_name(dir, entry, info, cursor);
    return 0;
}

int vfat_rmdir(inode& dir, dentry& entry)
{
    if (is_hashed(entry))
        return -EBUSY;
    if (int error = fat_dir_empty(*entry.d_inode))
        return error;
    slot_info info;
    dir_cursor cursor;
    if (int error = vfat_locate(dir, entry.d_name, info, cursor))
        return error;
    remove_name(dir, entry, info, cursor);
    dir.i_nlink--;
    return 0;
}

constexpr u8 dotdot_name[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

int vfat_rename(inode& old_dir, dentry& old_entry, inode& new_dir, dentry& new_entry)
{
    inode& moved = *old_entry.d_inode;
    inode* target = new_entry.d_inode;
    bool is_dir = is_directory(moved);
    slot_info old_info, new_info;
    dir_cursor old_cursor, new_cursor, dotdot;
    // Over an existing file the target's entry names the renamed file's clusters and size at once.
    if (target && !is_dir)
        if (int error = fat_write_file_now(moved))
            return error;
    if (int error = vfat_locate(old_dir, old_entry.d_name, old_info, old_cursor))
        return error;
    if (is_dir) {
        if (int error = fat_scan(moved, dotdot_name, &dotdot))
            return error == -ENOENT ? -EIO : error;
    }
    if (target) {
        int error = vfat_locate(new_dir, new_entry.d_name, new_info, new_cursor);
        if (error || new_info.location != fat_i(*target).location) {
            printk(KERN_WARNING "vfat_rename: fs corrupted\n");
            return -EIO;
        }
        if (is_dir) {
            if (is_hashed(new_entry))
                return -EBUSY;
            if (int error = fat_dir_empty(*target))
                return error;
        }
        fat_detach(*target);
    } else {
        // The new entry names the file's clusters, size and times from the start.
        if (int error = vfat_insert_entry(new_dir, new_entry.d_name, is_dir, new_info, new_cursor, &moved,
                                          &old_dir == &new_dir ? &old_info : nullptr))
            return error;
    }
    // The disk sees the names change in an order that a cut leaves the file under one of them: a new name
    // is on the disk before the old one goes. Over an existing file the old name goes first: until the
    // target's entry is written, it names the target's own clusters, which are freed only later.
    superblock& sb = *old_dir.i_sb;
    new_dir.i_version = ++event;
    if (target) {
        vfat_erase_entry(old_dir, old_info, old_cursor, true);
        fat_wait_on_sector(sb, *new_cursor.buffer.get());
        fat_fill_entry(moved, *new_cursor.entry);
        new_cursor.buffer.mark_dirty();
        new_cursor.buffer.reset();
        fat_write_entry_now(sb, new_info.location);
    } else {
        new_cursor.buffer.reset();
        vfat_erase_entry(old_dir, old_info, old_cursor, true);
    }
    fat_detach(moved);
    fat_attach(moved, new_info.location);
    mark_inode_dirty(moved);
    old_dir.i_version = ++event;
    old_dir.i_ctime = old_dir.i_mtime = fat_now();
    mark_inode_dirty(old_dir);
    if (target) {
        target->i_nlink--;
        target->i_ctime = fat_now();
        mark_inode_dirty(*target);
    }
    if (is_dir) {
        set_entry_start(*dotdot.entry, fat_i(new_dir).logstart);
        dotdot.buffer.mark_dirty();
        old_dir.i_nlink--;
        if (target) {
            target->i_nlink--;
        } else {
            new_dir.i_nlink++;
            mark_inode_dirty(new_dir);
        }
    }
    return 0;
}

constinit const inode_operations vfat_dir_inode_operations = {
    .create = vfat_create,
    .lookup = vfat_lookup,
    .unlink = vfat_unlink,
    .mkdir = vfat_mkdir,
    .rmdir = vfat_rmdir,
    .rename = vfat_rename,
    .setattr = fat_notify_change,
};

superblock* vfat_read_super(superblock& sb, char* options, bool silent)
{
    if (!fat_read_super(sb, options, silent, &vfat_dir_inode_operations))
        return nullptr;
    fat_volume& volume = fat_sb(sb);
    if (vfat_parse_options(options, volume.options)) {
        volume.options.dotsOK = false;
        if (volume.options.posix)
            volume.options.name_check = 's';
        sb.s_root->d_op = variant(volume, false);
    }
    return &sb;
}

} // namespace

constinit filesystem_type vfat_fstype = {
    .name = "vfat",
    .fs_flags = fs_flag::requires_device,
    .read_super = vfat_read_super,
};

BOOT_CODE void vfat_fs_init()
{
    register_filesystem(&vfat_fstype);
}
INITCALL(vfat_fs_init);

void vfat_fs_exit()
{
    unregister_filesystem(&vfat_fstype);
}
