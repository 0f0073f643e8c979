// Directory entries: DOS dates, walking a directory entry by entry, the fixed-purpose scans, the
// long-name search, listings for programs with the two ioctls that give both names, room for new entries,
// and the "." and ".." of a new directory.
//
// A walk remembers whether a sector could not be read on the way: an answer that depends on having seen
// every entry (not found, empty, free) is then -EIO rather than a guess.

#include "fat.h"

#include <asm/uaccess.h>
#include <kavro/abi/dirent.h>
#include <kavro/abi/errno.h>
#include <kavro/abi/fat.h>
#include <kavro/core/log.h>
#include <kavro/lib/string.h>
#include <kavro/memory/slab.h>

namespace {

// Days before each month of a year that is not a leap year; the zeros stand for months 13 to 16.
constexpr int start_of_month[16] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 0, 0, 0, 0};

// 3652 days of 86400 seconds: ten years of 365 days and the leap days of 1972 and 1976.
constexpr time_t seconds_1970_to_1980 = 315532800;

constexpr u8 dot_name[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
constexpr u8 dotdot_name[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// The cursor's position is already past the entry it shows, so the entry itself starts one entry
// size earlier.
inline loff_t entry_position(const dir_cursor& cursor)
{
    return cursor.position - static_cast<loff_t>(sizeof(msdos_dir_entry));
}

// Unicode characters of a name, room for all slots and a terminator.
// with room for its conversion for the program.
struct unicode_name {
    // Slots fill this from the back, 13 characters each; the extra element takes the zero when a
    // name uses all FAT_MAX_SLOTS slots.
    wchar16 text[FAT_MAX_SLOTS * 13 + 1];
    // Holds the long name in the program's character set; for the ioctl that wants both names, a
    // zero byte and the short name follow it.
    u8 converted[FAT_MAX_LONG_CHARS * 3 + 80];
};

// One item of a directory: a short entry with the slots in front of it, if they belong to it.
struct dir_item {
    // Offset of the first slot, or of the short entry itself when no slots belong to it. A listing
    // that has to stop resumes here, so that the long name is read again too.
    loff_t long_position;
    int slots;
    bool has_long;
    // Points into the sector held by the cursor, so it is valid only until the cursor moves on to
    // another sector.
    msdos_dir_entry* entry;
};

// A slot keeps its 13 characters in three pieces of 5, 6 and 2, which land at to[0], to[5] and
// to[11]. No zero is added; the caller ends the name.
void copy_slot_characters(const msdos_dir_slot& slot, wchar16* to)
{
    for (int i = 0; i < 5; i++)
        to[i] = load_unaligned<u16>(slot.name0_4 + 2 * i);
    for (int i = 0; i < 6; i++)
        to[5 + i] = load_unaligned<u16>(slot.name5_10 + 2 * i);
    for (int i = 0; i < 2; i++)
        to[11 + i] = load_unaligned<u16>(slot.name11_12 + 2 * i);
}

bool is_slot(const msdos_dir_entry& entry)
{
    // The whole attribute byte is compared: one shared bit is not enough to make an entry a slot.
    return entry.attr == ATTR_EXT;
}

// Reads the next item. `name` receives the long name when there is one; the page is allocated at the
// first slot met. 0, -1 at the end, or an error.
int read_item(inode& dir, dir_cursor& cursor, unicode_name*& name, dir_item& item)
{
    // Set when an entry that broke off a run of slots is still under the cursor. It may be a short
    // entry or the start of another run, so it is examined again instead of being passed over.
    bool have_entry = false;
    for (;;) {
        if (!have_entry) {
            if (int r = fat_get_entry(dir, cursor))
                return r;
        }
        have_entry = false;
        msdos_dir_entry* entry = cursor.entry;
        if (entry->name[0] == DELETED_FLAG)
            continue;
        if (!is_slot(*entry)) {
            if (is_free_entry(*entry) || (entry->attr & ATTR_VOLUME))
                continue;
            item = {entry_position(cursor), 0, false, entry};
            return 0;
        }
        const auto* slot = reinterpret_cast<const msdos_dir_slot*>(entry);
        int number = slot->id & SLOT_NUMBER_MASK;
        // A run starts with its highest number, marked SLOT_LAST. A slot from the middle of a run
        // is skipped, and the range check keeps the writes below inside `text`.
        if (!(slot->id & SLOT_LAST) || number == 0 || number > static_cast<int>(FAT_MAX_SLOTS))
            continue;
        if (!name) {
            name = static_cast<unicode_name*>(kmalloc(sizeof(unicode_name), MEM_KERNEL));
            if (!name)
                return -ENOMEM;
        }
        // Checksum and position are copied out now, because reading on may release the sector that
        // `slot` points into.
        u8 checksum = slot->alias_checksum;
        loff_t first = entry_position(cursor);
        int slots = number;
        // Slot n holds characters 13 * (n - 1) onwards. In a run of 3, the first slot met fills 26
        // to 38 and the zero goes to 39; slots 2 and 1 then fill 13 to 25 and 0 to 12.
        copy_slot_characters(*slot, name->text + 13 * (number - 1));
        name->text[13 * number] = 0;
        bool restart = false;
        while (number > 1) {
            if (int r = fat_get_entry(dir, cursor))
                return r;
            slot = reinterpret_cast<const msdos_dir_slot*>(cursor.entry);
            // Each further slot must count down by exactly one, carry no start mark and repeat the
            // checksum. Anything else means that the run is broken, and its characters are
            // dropped.
            if (!is_slot(*cursor.entry) || (slot->id & SLOT_NUMBER_MASK) != number - 1 ||
                (slot->id & SLOT_LAST) || slot->alias_checksum != checksum) {
                restart = true;
                break;
            }
            number--;
            copy_slot_characters(*slot, name->text + 13 * (number - 1));
        }
        if (restart) {
            have_entry = true;
            continue;
        }
        // Looks for the short entry that ends the run. Deleted, free and volume entries are passed
        // over; another slot means that this run has no short entry, and the search starts again
        // from that slot.
        for (;;) {
            if (int r = fat_get_entry(dir, cursor))
                return r;
            entry = cursor.entry;
            if (entry->name[0] == DELETED_FLAG)
                continue;
            if (is_slot(*entry)) {
                restart = true;
                break;
            }
            if (is_free_entry(*entry) || (entry->attr & ATTR_VOLUME))
                continue;
            break;
        }
        if (restart) {
            have_entry = true;
            continue;
        }
        // Only the checksum ties slots to a short entry. If it differs, the entry is still
        // returned, but as an item with a short name only that starts at the entry itself.
        bool belongs = fat_checksum(entry->name) == checksum;
        item = {belongs ? first : entry_position(cursor), belongs ? slots : 0, belongs, entry};
        return 0;
    }
}

// The short name as Unicode, lowered through the disk set. Its length, 0 for no name.
int short_name_unicode(const fat_volume& volume, const msdos_dir_entry& entry, wchar16* out)
{
    // `out` needs 13 elements at most: 8 for the base, the dot, 3 for the extension and the zero.
    const nls_table& set = *volume.nls_disk;
    int length = 0;
    // Appends one blank-padded field and trims the blanks at its end while keeping those inside.
    // The result tells whether anything was left.
    auto part = [&](const u8* bytes, int count) {
        int start = length, last = length;
        for (int i = 0; i < count && bytes[i]; i++) {
            u8 byte = bytes[i];
            // A name that really begins with the DELETED_FLAG byte would look deleted, so the disk
            // holds E5_STANDIN in its place. This applies to the first byte of the base only, not
            // to the extension.
            if (i == 0 && bytes == entry.name && byte == E5_STANDIN)
                byte = DELETED_FLAG;
            out[length++] = set.charset2uni[nls_tolower(set, byte)];
            if (byte != ' ')
                last = length;
        }
        length = last;
        return length > start;
    };
    part(entry.name, 8);
    int base = length;
    // The dot is written before it is known whether an extension follows, and taken back if none
    // does: "README" with "TXT" gives "readme.txt", "FOO" with blanks gives "foo".
    out[length++] = '.';
    if (!part(entry.ext, 3))
        length = base;
    out[length] = 0;
    return length;
}

// The short name lowered to ASCII, for volumes without long names.
int short_name_plain(const msdos_dir_entry& entry, char* out)
{
    int length = 0;
    auto lower = [](u8 byte) { return static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte); };
    // `last` is the length up to the last character that is not a blank; cutting back to it
    // removes the padding.
    int last = 0;
    for (int i = 0; i < 8 && entry.name[i]; i++) {
        u8 byte = i == 0 && entry.name[0] == E5_STANDIN ? DELETED_FLAG : entry.name[i];
        out[length++] = lower(byte);
        if (byte != ' ')
            last = length;
    }
    length = last;
    int base = length;
    out[length++] = '.';
    last = length;
    for (int i = 0; i < 3 && entry.ext[i]; i++) {
        out[length++] = lower(entry.ext[i]);
        if (entry.ext[i] != ' ')
            last = length;
    }
    // If nothing but blanks followed the dot, `last` still stands just after it, and the dot goes
    // as well.
    length = last == base + 1 ? base : last;
    out[length] = 0;
    return length;
}

// Converts a name to the form programs see and returns its length in bytes. `limit` counts only
// for UTF-8; the other conversion has its own bound of 255 bytes and a zero. A short name of 12
// characters takes at most 12 * 5 + 1 = 61 bytes there, which fits the callers' 64.
int to_io_form(const fat_volume& volume, const wchar16* name, u8* out, int limit)
{
    if (volume.options.utf8)
        return utf8_wcstombs(out, name, limit);
    return fat_uni16_to_charset(out, name, volume.options.uni_xlate, *volume.nls_io);
}

// The lengths must agree before any bytes are compared, so neither comparison runs past the
// shorter name. An exact match is tried first, and case is ignored only if `anycase` allows it.
bool names_match(const fat_volume& volume, const u8* candidate, int length, const char* name, size_t wanted,
                 bool anycase)
{
    if (static_cast<size_t>(length) != wanted)
        return false;
    if (!memcmp(candidate, name, wanted))
        return true;
    return anycase &&
           !fat_charset_strnicmp(*volume.nls_io, reinterpret_cast<const char*>(candidate), name, wanted);
}

// Walks the directory until `take` says yes: 0 with the cursor at that entry, -ENOENT, or -EIO.
template <typename Predicate>
int scan(inode& dir, dir_cursor& cursor, Predicate take)
{
    // Starts wherever the cursor stands, so a caller that wants the whole directory must pass a
    // fresh one.
    for (;;) {
        int r = fat_get_entry(dir, cursor);
        if (r == -1)
            return cursor.read_failed ? -EIO : -ENOENT;
        if (r)
            return r;
        // Once a sector was passed over, later entries are not even offered to `take`: an earlier
        // match could have been in the lost sector.
        if (cursor.read_failed)
            return -EIO;
        if (take(*cursor.entry))
            return 0;
    }
}

// Copied to and from the program as a whole: record 0 takes the short name, record 1 the long one.
struct ioctl_context {
    fat_dirent_record records[2];
};

// Fill function for the two ioctls. It takes one item and refuses the next, which makes
// fat_readdir_common stop and leave the file position at the refused item.
int fat_ioctl_fill_dirent(void* context, const char* name, size_t length, off_t position, ino_t number)
{
    auto& records = static_cast<ioctl_context*>(context)->records;
    // A length other than 0 means that the record is taken. fat_dir_ioctl clears it before each
    // listing.
    if (records[0].d_reclen)
        return -1;
    size_t inner = strnlen(name, length);
    // Without a zero byte inside, only one name was delivered: it goes into record 0, and record 1
    // is emptied to say that there is no long name.
    if (inner == length || (name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.')))) {
        size_t cut = min(length, NAME_MAX);
        memcpy(records[0].d_name, name, cut);
        records[0].d_name[cut] = 0;
        records[0].d_reclen = static_cast<u16>(cut);
        records[1].d_name[0] = 0;
        records[1].d_reclen = 0;
        return 0;
    }
    // A long name, a zero byte and the short name.
    size_t long_length = inner;
    // With "readme file.txt", a zero byte and "readme~1.txt", `length` is 28 and `inner` 15, so
    // the short name starts at 16 and has 28 - 15 - 1 = 12 bytes.
    const char* short_name = name + inner + 1;
    size_t short_length = min(length - inner - 1, NAME_MAX);
    if (long_length > NAME_MAX) {
        // Cut at the start of a character, so that no half of one is left.
        long_length = NAME_MAX;
        // NOLINTNEXTLINE(clang-analyzer-security.ArrayBound): only long names are cut
        while (long_length && (static_cast<u8>(name[long_length]) & 0xc0) == 0x80)
            long_length--;
    }
    memcpy(records[1].d_name, name, long_length);
    records[1].d_name[long_length] = 0;
    // d_reclen carries the length of the name here, not the size of the record.
    records[1].d_reclen = static_cast<u16>(long_length);
    records[1].d_ino = static_cast<u32>(number);
    records[1].d_off = static_cast<u32>(position);
    memcpy(records[0].d_name, short_name, short_length);
    records[0].d_name[short_length] = 0;
    records[0].d_reclen = static_cast<u16>(short_length);
    return 0;
}

// Picks the inode number to report: the directory's own for ".", the parent dentry's for "..",
// that of the inode already in memory for this location, or else one from iunique.
ino_t number_for(inode& dir, file& file, const dir_item& item, u32 location)
{
    const msdos_dir_entry& entry = *item.entry;
    if (!memcmp(entry.name, dot_name, 11))
        return dir.i_ino;
    if (!memcmp(entry.name, dotdot_name, 11))
        return file.f_dentry->d_parent->d_inode->i_ino;
    if (ref<inode> known = fat_inode_lookup(*dir.i_sb, location))
        return known->i_ino;
    return iunique(*dir.i_sb, MSDOS_ROOT_INO);
}

} // namespace

constinit const char fat_uni2esc[64] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C',
                                        'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P',
                                        'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', 'a', 'b', 'c',
                                        'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p',
                                        'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'z', '+', '-'};

constinit const u8 fat_esc2uni[256] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3e, 0xff, 0x3f, 0xff, 0xff,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
    0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f, 0x30, 0x31, 0x32,
    0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
};

// Rotates the sum right by one bit and adds the next byte. After 0x41 the sum is 0x41; with 0x42
// next it becomes 0xa0 + 0x42 = 0xe2. All 11 bytes are read in one go, so a caller passing
// entry.name relies on the extension following it directly.
u8 fat_checksum(const u8* short_name)
{
    u8 sum = 0;
    for (int i = 0; i < 11; i++)
        sum = static_cast<u8>(((sum & 1) << 7 | sum >> 1) + short_name[i]);
    return sum;
}

// The date holds the day in bits 0 to 4, the month in 5 to 8 and the years since 1980 above; the
// time holds two-second units, minutes and hours. The fields are local time, so the minutes west
// of Greenwich are added.
time_t fat_date_dos2unix(u16 time, u16 date)
{
    int month = ((date >> 5) & 15) - 1;
    if (month < 0)
        month = 0; // an unset month reads as January
    int year = date >> 9;
    // year / 4 leaves out the leap day of 1980, which the 3653 includes; January and February of a
    // leap year take one off again. 1 January 1980 gives 3653 - 1 = 3652, 1 March 1980 gives 59 +
    // 3653 = 3712. A day field of 0 yields the last day of the month before.
    int days =
        (date & 31) - 1 + start_of_month[month] + year / 4 + 365 * year - (year % 4 == 0 && month < 2) + 3653;
    // Dates from 2038 on wrap, as the clock itself will.
    u32 seconds = (time & 31) * 2 + ((time >> 5) & 63) * 60 + (time >> 11) * 3600 +
                  static_cast<u32>(days) * 86400 + static_cast<u32>(sys_tz.tz_minuteswest) * 60;
    return static_cast<time_t>(seconds);
}

void fat_date_unix2dos(time_t seconds, u16& time, u16& date)
{
    time_t t = seconds - sys_tz.tz_minuteswest * 60;
    if (sys_tz.tz_dsttime)
        t += 3600;
    // The earliest date that the fields can hold, for clocks that were never set.
    if (t < seconds_1970_to_1980) {
        time = 0;
        date = (1 << 5) | 1;
        return;
    }
    u32 u = static_cast<u32>(t);
    // Seconds are stored halved, so an odd second is lost.
    time = static_cast<u16>((u % 60) / 2 + (((u / 60) % 60) << 5) + (((u / 3600) % 24) << 11));
    // Days since 1 January 1980.
    int d = static_cast<int>(u / 86400) - 3652;
    int year = d / 365;
    // d / 365 ignores leap days and can be one year too high. (year + 3) / 4 is the number of leap
    // days before that year begins: day 365 gives year 1, which starts only at day 366, so it is
    // still 31 December 1980.
    if (d < (year + 3) / 4 + 365 * year)
        year--;
    d -= (year + 3) / 4 + 365 * year;
    int month;
    // Day 59 of a leap year is 29 February, which the table does not have.
    if (d == 59 && !(year & 3)) {
        d = 28;
        month = 2;
    } else {
        // Later days of a leap year move back by one to fit the table.
        if (!(year & 3) && d >= 60)
            d--;
        // Stops at the first month that starts after `d`, whose index is the wanted month counted
        // from 1. Day 31 passes 0 and 31 and stops at 59: month 2, and 31 - 31 makes it the 1st.
        for (month = 0; month < 12; month++)
            if (start_of_month[month] > d)
                break;
        // NOLINTNEXTLINE(clang-analyzer-security.ArrayBound): day 0 is in the first month
        d -= start_of_month[month - 1];
    }
    date = static_cast<u16>((d + 1) | (month << 5) | (year << 9));
}

// Reads the sector under the cursor's position and shows the entry there. 0, -1 at the end, or an
// error from the mapping; an unreadable sector is noted in the cursor and passed over.
int fat__get_entry(inode& dir, dir_cursor& cursor)
{
    superblock& sb = *dir.i_sb;
    for (;;) {
        cursor.buffer.reset();
        cursor.entry = nullptr;
        loff_t p = cursor.position;
        int error;
        u32 sector = fat_bmap(dir, static_cast<u32>(p >> SECTOR_SHIFT), error);
        if (error)
            return error;
        // The position stays where it was, so a caller that makes the directory longer can simply
        // ask again.
        if (!sector)
            return -1;
        cursor.buffer = fat_sector_read(sb, sector);
        if (!cursor.buffer) {
            printk("Directory sread (sector 0x%x) failed\n", sector);
            cursor.read_failed = true;
            // Moves to the start of the next sector: with sectors of 512 bytes, position 544
            // becomes 1024.
            cursor.position = (p | (SECTOR_SIZE - 1)) + 1;
            continue;
        }
        cursor.position = p + sizeof(msdos_dir_entry);
        u32 offset = static_cast<u32>(p % SECTOR_SIZE);
        cursor.entry = reinterpret_cast<msdos_dir_entry*>(cursor.buffer.data() + offset);
        // Sector number and index within the sector in one value. With 16 entries to a sector, the
        // entry at offset 96 of sector 100 has location 100 * 16 + 3 = 1603. fat_write_entry_now
        // shifts the sector back out.
        cursor.location = sector << MSDOS_DPS_BITS | (offset >> 5);
        return 0;
    }
}

int fat_get_entry(inode& dir, dir_cursor& cursor)
{
    // The position is that of the next entry. If it is not on a sector boundary, that entry lies
    // in the sector already held, and entry, position and location step on together; otherwise the
    // next sector has to be read.
    if (cursor.buffer && cursor.entry && cursor.position % SECTOR_SIZE) {
        cursor.entry++;
        cursor.position += sizeof(msdos_dir_entry);
        cursor.location++;
        return 0;
    }
    return fat__get_entry(dir, cursor);
}

// Finds an entry by its 11 name bytes as they are on disk, padded with blanks. `found` may be null
// if only the existence matters; if given, it is reset first and then holds the entry's sector.
int fat_scan(inode& dir, const u8* name, dir_cursor* found)
{
    dir_cursor local;
    dir_cursor& cursor = found ? *found : local;
    cursor = dir_cursor{};
    return scan(dir, cursor, [name](const msdos_dir_entry& entry) {
        if (is_free_entry(entry) || is_slot(entry) || (entry.attr & ATTR_VOLUME))
            return false;
        for (int i = 0; i < 11; i++) {
            u8 have = i < 8 ? entry.name[i] : entry.ext[i - 8];
            if (have != name[i])
                return false;
            if (!have)
                break;
        }
        return true;
    });
}

int fat_count_subdirs(inode& dir)
{
    // A directory without a first cluster has no entries to read. The root is exempt, since it may
    // have none and still have entries.
    if (dir.i_ino != MSDOS_ROOT_INO && !fat_i(dir).start)
        return 0;
    dir_cursor cursor;
    int count = 0;
    for (;;) {
        int r = fat_get_entry(dir, cursor);
        // A count that passed over a sector would be too low, and a directory whose links are
        // undercounted is deleted at its last release.
        if (r == -1)
            return cursor.read_failed ? -EIO : count;
        if (r)
            return r;
        const msdos_dir_entry& entry = *cursor.entry;
        // "." and ".." carry ATTR_DIR as well and are counted, so a directory fresh from
        // fat_new_dir gives 2.
        if (!is_free_entry(entry) && !is_slot(entry) && (entry.attr & ATTR_DIR))
            count++;
    }
}

// Finds the location of the entry that names the parent of `dir`, in three walks: ".." of `dir`
// gives the parent's first cluster, ".." of the parent gives the grandparent's, and the
// grandparent is searched for the entry with the parent's cluster. `locked` says that the caller
// already holds the creation lock.
int fat_parent_ino(inode& dir, bool locked)
{
    superblock& sb = *dir.i_sb;
    if (!is_directory(dir))
        panic("Non-directory fed to m_p_i");
    if (dir.i_ino == MSDOS_ROOT_INO)
        return MSDOS_ROOT_INO;
    if (!locked)
        fat_lock_creation();
    // Gives the lock back on every return below, but only if it was taken here.
    scope_exit unlock([locked] {
        if (!locked)
            fat_unlock_creation();
    });
    dir_cursor cursor;
    if (int error = fat_scan(dir, dotdot_name, &cursor))
        return error;
    u32 parent = entry_start(sb, *cursor.entry);
    if (!parent)
        return MSDOS_ROOT_INO;
    // The parent's own entry lies in the grandparent: find it by its first cluster.
    ref<inode> probe = get_empty_inode();
    if (!probe)
        return -ENOMEM;
    // A stand-alone inode with just enough set to walk a directory by its first cluster. It serves
    // for the parent first and then for the grandparent.
    probe->i_sb = &sb;
    probe->i_dev = sb.s_dev;
    probe->i_mode = S_IFDIR;
    fat_node& info = probe->i_fs_info.emplace<fat_node>();
    info.start = parent;
    info.alloc_size = ~0u;
    if (int error = fat_scan(*probe, dotdot_name, &cursor))
        return error;
    u32 grandparent = entry_start(sb, *cursor.entry);
    // A start of 0 in ".." means the root. If the volume has a root cluster, that is used; if the
    // result is still 0, the probe takes the root's inode number instead.
    if (!grandparent)
        grandparent = fat_sb(sb).root_cluster;
    probe->i_ino = grandparent ? 0 : MSDOS_ROOT_INO;
    info.start = grandparent;
    // The cursor still holds a sector and position of the parent, and `scan` does not reset it.
    cursor = dir_cursor{};
    int found = scan(*probe, cursor, [&](const msdos_dir_entry& entry) {
        return !is_free_entry(entry) && !is_slot(entry) && entry_start(sb, entry) == parent;
    });
    return found ? found : static_cast<int>(cursor.location);
}

// Converts up to the zero and returns the length without the terminator. A character the set lacks
// becomes ":" and four hex digits with `uni_xlate`, such as ":4e2d" for 0x4e2d, or else "?". `out`
// needs 256 bytes unless the name is known to be short.
int fat_uni16_to_charset(u8* out, const wchar16* name, bool uni_xlate, const nls_table& set)
{
    constexpr int limit = 256;
    int length = 0;
    for (; *name; name++) {
        u8 byte = nls_from_unicode(set, *name);
        if (byte) {
            if (length + 1 > limit - 1)
                break;
            out[length++] = byte;
        } else if (uni_xlate) {
            // An escape is written whole or not at all; the name ends before one that does not
            // fit.
            if (length + 5 > limit - 1)
                break;
            constexpr char hex[] = "0123456789abcdef";
            out[length++] = ':';
            for (int shift = 12; shift >= 0; shift -= 4)
                out[length++] = static_cast<u8>(hex[(*name >> shift) & 15]);
        } else {
            if (length + 1 > limit - 1)
                break;
            out[length++] = '?';
        }
    }
    out[length] = 0;
    return length;
}

// True if the names differ, as with strcmp. Both must have `length` bytes; a zero byte does not
// end the comparison.
bool fat_charset_strnicmp(const nls_table& set, const char* a, const char* b, size_t length)
{
    for (size_t i = 0; i < length; i++)
        if (nls_tolower(set, static_cast<u8>(a[i])) != nls_tolower(set, static_cast<u8>(b[i])))
            return true;
    return false;
}

// Looks for a name among both short and long names. Returns the number of entries the item takes
// up, 0 if there is none, or an error: a name with two slots gives 3. An unreadable sector matters
// only if nothing was found.
int fat_search_long(inode& dir, const char* name, size_t length, bool anycase, long_name_match& match)
{
    const fat_volume& volume = fat_sb(*dir.i_sb);
    dir_cursor cursor;
    unicode_name* long_name = nullptr;
    // Captured by reference, since read_item sets the pointer only when it meets the first usable
    // slot. The one allocation serves the whole walk.
    scope_exit free_name([&] { kfree(long_name); });
    wchar16 short_unicode[16];
    u8 converted[64];
    for (;;) {
        dir_item item;
        int r = read_item(dir, cursor, long_name, item);
        if (r == -1)
            return cursor.read_failed ? -EIO : 0;
        if (r)
            return r;
        bool found = false;
        if (short_name_unicode(volume, *item.entry, short_unicode)) {
            int n = to_io_form(volume, short_unicode, converted, 56);
            found = names_match(volume, converted, n, name, length, anycase);
        }
        if (!found && item.has_long) {
            int n = to_io_form(volume, long_name->text, long_name->converted, FAT_MAX_LONG_CHARS);
            found = names_match(volume, long_name->converted, n, name, length, anycase);
        }
        if (found) {
            // read_item leaves the cursor on the short entry, so its position is that of the short
            // name.
            match.short_position = entry_position(cursor);
            match.long_position = item.long_position;
            return item.slots + 1;
        }
    }
}

int fat_readdir_common(inode& dir, file& file, void* context, readdir_fill fill, bool shortnames, bool both)
{
    superblock& sb = *dir.i_sb;
    const fat_volume& volume = fat_sb(sb);
    bool root = dir.i_ino == MSDOS_ROOT_INO;
    if (root) {
        // The root has no "." and ".." on disk, so positions 0 and 1 stand for them and 2 for disk
        // offset 0. In other directories the position is simply the offset.
        while (file.f_pos < 2) {
            const char* dots = file.f_pos == 0 ? "." : "..";
            if (fill(context, dots, file.f_pos + 1, static_cast<off_t>(file.f_pos), MSDOS_ROOT_INO) < 0)
                return 0;
            file.f_pos++;
        }
    }
    loff_t start = root && file.f_pos == 2 ? 0 : file.f_pos;
    // Only the start of an entry is a valid place to resume.
    if (start % sizeof(msdos_dir_entry))
        return -ENOENT;
    dir_cursor cursor;
    cursor.position = start;
    unicode_name* long_name = nullptr;
    scope_exit free_name([&] { kfree(long_name); });
    wchar16 short_unicode[16];
    for (;;) {
        dir_item item;
        // Kept so that after a failed allocation the next call tries the same item again.
        loff_t before = cursor.position;
        int r = read_item(dir, cursor, long_name, item);
        if (r == -1)
            break;
        if (r == -ENOMEM) {
            file.f_pos = before;
            return r;
        }
        if (r)
            return r;
        // Without long names only the name is dropped; long_position still covers the slots in
        // front.
        if (!volume.options.isvfat)
            item.has_long = false;
        int short_length;
        u8 short_bytes[64];
        if (volume.options.isvfat) {
            short_name_unicode(volume, *item.entry, short_unicode);
            short_length = to_io_form(volume, short_unicode, short_bytes, 56);
            short_bytes[short_length] = 0;
        } else {
            short_length = short_name_plain(*item.entry, reinterpret_cast<char*>(short_bytes));
        }
        if (!short_length)
            continue;
        ino_t number = number_for(dir, file, item, cursor.location);
        u8* delivered = short_bytes;
        size_t length = static_cast<size_t>(short_length);
        if (item.has_long && !shortnames) {
            delivered = long_name->converted;
            length =
                static_cast<size_t>(to_io_form(volume, long_name->text, delivered, FAT_MAX_LONG_CHARS + 15));
            if (both) {
                // Long name, zero byte, short name: fat_ioctl_fill_dirent splits them at the zero.
                delivered[length] = 0;
                memcpy(delivered + length + 1, short_bytes, static_cast<size_t>(short_length));
                length += 1 + static_cast<size_t>(short_length);
            }
        }
        // Offset 0 of the root is reported as 2, because a position of 0 would bring "." and ".."
        // again.
        loff_t position = root && item.long_position == 0 ? 2 : item.long_position;
        if (fill(context, reinterpret_cast<const char*>(delivered), length, static_cast<off_t>(position),
                 number) < 0) {
            // The item was not taken, so the next call starts at its first slot. Starting at the
            // short entry would lose the long name.
            file.f_pos = position;
            return 0;
        }
        // Moves on only after the item was taken, to just behind its short entry.
        file.f_pos = cursor.position;
    }
    return 0;
}

int fat_readdir(file& file, void* context, readdir_fill fill)
{
    return fat_readdir_common(inode_of(file), file, context, fill, false, false);
}

// The two commands deliver one item per call through fat_readdir_common; any other command goes to
// the volume's cvf_format if that has a handler.
int fat_dir_ioctl(inode& node, file& file, unsigned command, unsigned long argument)
{
    bool shortnames;
    if (command == VFAT_IOCTL_READDIR_BOTH)
        shortnames = false;
    else if (command == VFAT_IOCTL_READDIR_SHORT)
        shortnames = true;
    else if (auto other = fat_sb(*node.i_sb).cvf_format->dir_ioctl)
        return other(node, file, command, argument);
    else
        return -EINVAL;
    user_ptr<void> user(argument);
    auto* context = static_cast<ioctl_context*>(kmalloc(sizeof(ioctl_context), MEM_KERNEL));
    if (!context)
        return -ENOMEM;
    scope_exit free_context([&] { kfree(context); });
    // The program's records are read in first because the whole context is copied back: bytes that
    // no name overwrites return as the program sent them, not as uninitialised kernel memory.
    if (!access_ok(user, sizeof(ioctl_context)) || copy_from_user(context, user, sizeof(ioctl_context)))
        return -EFAULT;
    // Marks record 0 as free for the fill function. If it is still 0 afterwards, no item was
    // delivered.
    context->records[0].d_reclen = 0;
    int result = fat_readdir_common(node, file, context, fat_ioctl_fill_dirent, shortnames, true);
    if (copy_to_user(user, context, sizeof(ioctl_context)))
        return -EFAULT;
    return result;
}

// Finds `count` free entries in a row, growing the directory if needed, and returns the offset of
// the first. The cursor is left on the last one. `count` must be at least 1, since the run is
// compared only after it was raised.
loff_t fat_add_entries(inode& dir, int count, dir_cursor& cursor)
{
    cursor = dir_cursor{};
    int run = 0;
    loff_t start = 0;
    for (;;) {
        int r = fat_get_entry(dir, cursor);
        if (r == -1) {
            if (cursor.read_failed)
                return -EIO;
            // A fixed root cannot grow, so a full one is an error.
            if (is_fixed_root(dir))
                return -ENOSPC;
            int error;
            sector_ref grown = fat_grow_directory(dir, error);
            if (!grown)
                return error ? error : -ENOSPC;
            // The cursor still stands at the old end and `run` is kept, so free entries there
            // count together with the new ones: with 2 free at the end and 3 wanted, one new entry
            // is enough.
            continue;
        }
        if (r)
            return r;
        // A run counted across a lost sector would not be contiguous.
        if (cursor.read_failed)
            return -EIO;
        if (is_free_entry(*cursor.entry)) {
            if (run == 0)
                start = entry_position(cursor);
            if (++run == count)
                return start;
        } else {
            run = 0;
        }
    }
}

// Gives a directory its first cluster and writes "." with its own start and ".." with the
// parent's. The entries take their time from dir.i_mtime, which must therefore be set before the
// call.
int fat_new_dir(inode& dir, inode& parent, bool vfat)
{
    int error;
    sector_ref buffer = fat_grow_directory(dir, error);
    if (!buffer)
        return error ? error : -ENOSPC;
    auto* entries = reinterpret_cast<msdos_dir_entry*>(buffer.data());
    u16 time, date;
    fat_date_unix2dos(dir.i_mtime, time, date);
    for (int i = 0; i < 2; i++) {
        msdos_dir_entry& entry = entries[i];
        memcpy(entry.name, i ? dotdot_name : dot_name, 11);
        entry.attr = ATTR_DIR;
        entry.time = time;
        entry.date = date;
        // Creation time and access date are filled in only for volumes with long names.
        if (vfat) {
            entry.ctime = time;
            entry.cdate = entry.adate = date;
        }
        set_entry_start(entry, i ? fat_i(parent).logstart : fat_i(dir).logstart);
    }
    buffer.mark_dirty();
    buffer.reset();
    // The entry that names the new directory may reach the disk at any time once it does: its cluster,
    // with "." and "..", is there first.
    if (int failed = fat_write_cluster_now(*dir.i_sb, fat_i(dir).start))
        return failed;
    dir.i_atime = dir.i_ctime = dir.i_mtime = fat_now();
    mark_inode_dirty(dir);
    return 0;
}

// Writes out the whole sector that contains the entry at `location`. If the sector cannot be read,
// nothing is written and the caller is not told.
void fat_write_entry_now(superblock& sb, u32 location)
{
    sector_ref sector = fat_sector_read(sb, location >> MSDOS_DPS_BITS);
    buffer_head* held = sector.get();
    if (held)
        fat_write_sectors_now(sb, &held, 1);
}

// 0 if nothing but ".", "..", free entries and slots is found. Slots do not count, so ones left
// without a short entry do not keep a directory from being empty.
int fat_dir_empty(inode& dir)
{
    dir_cursor cursor;
    for (;;) {
        int r = fat_get_entry(dir, cursor);
        if (r == -1)
            return cursor.read_failed ? -EIO : 0;
        if (r)
            return r;
        const msdos_dir_entry& entry = *cursor.entry;
        if (is_slot(entry) || is_free_entry(entry))
            continue;
        if (!memcmp(entry.name, dot_name, 11) || !memcmp(entry.name, dotdot_name, 11))
            continue;
        return -ENOTEMPTY;
    }
}

constinit const file_operations fat_dir_operations = {
    .read = generic_read_dir,
    .readdir = fat_readdir,
    .ioctl = fat_dir_ioctl,
    .fsync = file_fsync,
};
