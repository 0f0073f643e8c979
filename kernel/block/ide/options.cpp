// What the boot command line and partition tables tell the driver before and while it probes: the
// "ide" and "hd" words, and the geometry that a disk manager's table implies.
//
// Boot options run with interrupts off and before any allocator, so they only change records.

#include "ide_internal.h"

#include <kavro/core/boot_option.h>
#include <kavro/core/log.h>
#include <kavro/lib/ctype.h>
#include <kavro/lib/string.h>

// Applies the boot words for drives and interfaces to the driver's records, and later fits a
// disk's reported geometry to its partition table. ide_option_hook cuts the text into words and
// ide_setup sends each one to drive_option, interface_option or the bus speed, with match_parm
// reading what follows "=". The defaults have to be in place before the first word is applied, or
// they would wipe it out; this variable lets ide_one_time_setup run its body once. ide_xlate_1024
// then obeys the forced_geom and remap choices that the words left in the drive.
u32 ide_one_time_magic = ide_defaults_pending;

namespace {

// driver_req needs one byte more than this for the terminator.
constexpr size_t longest_driver_request = 9;
constexpr size_t longest_word = 128;
constexpr int most_values = 3;

// The position of a word is its identity: drive_word repeats these places by number, so a word
// inserted in the middle shifts the meaning of those after it.
BOOT_CONST constexpr const char* drive_words[] = {
    "none",     "noprobe", "nowerr", "cdrom", "serialize", "autotune", "noautotune", "slow",
    "swapdata", "bswap",   "flash",  "remap", "noremap",   "scsi",     nullptr,
};

// From "four" onwards the words name chipsets, and interface_option recognises them by position
// alone. A word of another kind must go before that point.
BOOT_CONST constexpr const char* interface_words[] = {
    "noprobe", "serialize", "autotune", "noautotune", "reset",  "dma",     "ata66",
    "minus8",  "minus9",    "minus10",  "four",       "qd6580", "ht6560b", "cmd640_vlb",
    "dtc2278", "umc8672",   "ali14xx",  "dc4030",     nullptr,
};

// The place of a keyword, counted as the parameter match gives it.
constexpr int keyword(int index)
{
    // The result is never zero, so it cannot be confused with a count of numbers or with the 0 for
    // unreadable text. Place 0 gives -1 and place 13 gives -14.
    return -(index + 1);
}

enum drive_word : int {
    dw_none = keyword(0),
    dw_noprobe = keyword(1),
    dw_nowerr = keyword(2),
    dw_cdrom = keyword(3),
    dw_serialize = keyword(4),
    dw_autotune = keyword(5),
    dw_noautotune = keyword(6),
    dw_slow = keyword(7),
    dw_swapdata = keyword(8),
    dw_bswap = keyword(9),
    dw_flash = keyword(10),
    dw_remap = keyword(11),
    dw_noremap = keyword(12),
    dw_scsi = keyword(13),
};

// These must agree with the places in interface_words. The three "minus" words have no case in
// interface_option and end as bad options.
enum interface_word : int {
    iw_noprobe = keyword(0),
    iw_serialize = keyword(1),
    iw_autotune = keyword(2),
    iw_noautotune = keyword(3),
    iw_reset = keyword(4),
    iw_dma = keyword(5),
    iw_ata66 = keyword(6),
    iw_minus8 = keyword(7),
    iw_minus10 = keyword(9),
    iw_first_chipset = keyword(10),
    iw_dc4030 = keyword(17),
};

// After "=": a keyword gives its negated place, numbers give their count, and anything else 0.
BOOT_CODE int match_parm(const char* text, const char* const* keywords, int* values, int most)
{
    if (*text++ != '=')
        return 0;
    // The whole remainder has to match, so "=slow" is found and "=slower" is not. A null table
    // skips this step for options that take only numbers.
    for (int index = 0; keywords && keywords[index]; index++)
        if (strings_equal(text, keywords[index]))
            return keyword(index);
    constexpr const char hex_digits[] = "0123456789abcdef";
    int count = 0;
    while (count < most) {
        // Each separator must be followed by a digit, so "=1," yields 0.
        if (!isdigit(*text))
            return 0;
        u32 value = 0;
        while (isdigit(*text))
            value = value * 10 + (*text++ - '0');
        // The decimal loop has read the leading 0 and stopped at the x. For "0x1f0" the value then
        // runs 1, 31, 496. Only lower-case digits count.
        if (value == 0 && *text == 'x') {
            text++;
            // The end of the text is tested first because strchr also finds the terminating zero,
            // which would carry the loop past the end.
            for (const char* digit; *text && (digit = strchr(hex_digits, *text)); text++)
                value = value * 16 + (digit - hex_digits);
        }
        values[count++] = value;
        if (count == most || (*text != ',' && *text != ';'))
            break;
        text++;
    }
    // Leftover text spoils the whole match: "=3,4" read with most at 1 gives 0. values may already
    // have been written, so callers must check the count first.
    return *text ? 0 : count;
}

BOOT_CODE void serialize(unsigned index)
{
    ide_hwif& hwif = ide_hwifs[index];
    // Flipping the lowest bit pairs interfaces 0 with 1, 2 with 3 and 4 with 5. Both records are
    // changed, so either one can be named.
    ide_hwif& mate = ide_hwifs[index ^ 1];
    hwif.mate = &mate;
    mate.mate = &hwif;
    hwif.serialized = mate.serialized = true;
}

// Tells ide_setup how to end the line it began: done ends it plainly, bad adds the complaint, and
// stopped means that the message and newline are already out.
enum class outcome { done, bad, stopped };

BOOT_CODE outcome drive_option(char* word)
{
    // Two drives share an interface: "hdd" gives letter 3, hence interface 1 and its second drive.
    // ide_setup has already limited the letter to 'a' to 'l'.
    unsigned letter = word[2] - 'a';
    unsigned index = letter / 2;
    ide_hwif& hwif = ide_hwifs[index];
    ide_drive& drive = hwif.drives[letter % 2];
    if (strncmp(word + 4, "ide-", 4) == 0) {
        // strncpy leaves no terminator when the name fills the limit, so the next line adds it.
        strncpy(drive.driver_req, word + 4, longest_driver_request);
        drive.driver_req[longest_driver_request] = 0;
        return outcome::done;
    }
    int values[most_values];
    if (strncmp(word + 3, "lun", 3) == 0) {
        if (match_parm(word + 6, nullptr, values, 1) != 1)
            return outcome::bad;
        // An out-of-range number gets its own message and still counts as done, which avoids a
        // second complaint from ide_setup.
        if (values[0] >= 0 && values[0] <= 7) {
            drive.last_lun = values[0];
            drive.forced_lun = true;
        } else {
            printk(" -- BAD LAST LUN! Expected value from 0 to 7");
        }
        return outcome::done;
    }
    switch (match_parm(word + 3, drive_words, values, most_values)) {
    case dw_none:
        drive.no_bios = true;
        drive.noprobe = true;
        break;
    case dw_noprobe:
        drive.noprobe = true;
        break;
    case dw_nowerr:
        drive.bad_wstat = ata_status::busy | ata_status::error;
        hwif.noprobe = false;
        break;
    case dw_cdrom:
        drive.present = true;
        drive.media = ide_media::cdrom;
        hwif.noprobe = false;
        break;
    case dw_serialize:
        printk(" -- USE \"ide%d=serialize\" INSTEAD", index);
        serialize(index);
        break;
    case dw_autotune:
        drive.autotune = ide_autotune::tune;
        break;
    case dw_noautotune:
        drive.autotune = ide_autotune::never;
        break;
    case dw_slow:
        drive.slow = true;
        break;
    case dw_swapdata:
    case dw_bswap:
        drive.bswap = true;
        break;
    case dw_flash:
        drive.ata_flash = true;
        break;
    case dw_remap:
        drive.remap = ide_remap::first_sector;
        break;
    case dw_noremap:
        drive.remap = ide_remap::never;
        break;
    case dw_scsi:
        drive.ide_scsi = 0;
        return outcome::bad;
    // Three numbers are cylinders, heads and sectors, as in "hda=1024,16,63". They fill both the
    // physical and the bios_ geometry, and forced_geom stops ide_xlate_1024 from translating them.
    // One or two numbers fall to the default and are refused.
    case 3:
        drive.media = ide_media::disk;
        drive.cyl = drive.bios_cyl = values[0];
        drive.head = drive.bios_head = values[1];
        drive.sect = drive.bios_sect = values[2];
        drive.present = true;
        drive.forced_geom = true;
        hwif.noprobe = false;
        break;
    default:
        return outcome::bad;
    }
    return outcome::done;
}

BOOT_CODE outcome interface_option(char* word)
{
    unsigned index = word[3] - '0';
    ide_hwif& hwif = ide_hwifs[index];
    int values[most_values];
    int found = match_parm(word + 4, interface_words, values, most_values);
    // Keywords count downwards, so "at or after the first chipset word" becomes "less than or
    // equal": -11 and below.
    bool names_chipset = found <= iw_first_chipset;
    if (found > 0 || names_chipset) {
        // Port numbers and chipset words are accepted only while the interface has no chipset yet.
        if (hwif.chipset != ide_chipset::unknown)
            return outcome::bad;
        // These chipset words are taken only on ide0 and need ide1 unclaimed as well. "dc4030" is
        // exempt from both tests.
        if (names_chipset && found != iw_dc4030) {
            if (index != 0) {
                printk("-- NOT SUPPORTED ON ide%d", index);
                return outcome::done;
            }
            if (ide_hwifs[1].chipset != ide_chipset::unknown)
                return outcome::bad;
        }
        printk("\n");
    }
    if (names_chipset) {
        printk(" -- SUPPORT NOT CONFIGURED IN THIS KERNEL\n");
        return outcome::stopped;
    }
    switch (found) {
    case iw_noprobe:
        hwif.noprobe = true;
        return outcome::done;
    case iw_serialize:
        serialize(index);
        return outcome::done;
    case iw_autotune:
    case iw_noautotune:
        for (ide_drive& drive : hwif.drives)
            drive.autotune = found == iw_autotune ? ide_autotune::tune : ide_autotune::never;
        return outcome::done;
    case iw_reset:
        hwif.reset = true;
        return outcome::done;
    case iw_dma:
        hwif.autodma = true;
        return outcome::done;
    case iw_ata66:
        hwif.udma_four = false;
        printk("-- NOT SUPPORTED ON ide%d", index);
        return outcome::done;
    // The cases fall through to fill in what was left out. One number gives the base port, with
    // the control port at the usual offset from it; one or two numbers leave the interrupt at 0.
    case 1:
        values[1] = values[0] + ide_usual_control_offset;
        [[fallthrough]];
    case 2:
        values[2] = 0;
        [[fallthrough]];
    case 3:
        ide_platform_ops->init_hwif_ports(hwif.hw, values[0], values[1], &hwif.hw.irq);
        hwif.hw.irq = ide_platform_ops->default_irq(values[0]);
        hwif.io_ports = hwif.hw.io_ports;
        hwif.irq = values[2];
        hwif.noprobe = false;
        // Leaving unknown makes a second set of ports for the same interface a bad option.
        hwif.chipset = ide_chipset::generic;
        return outcome::done;
    default:
        return outcome::bad;
    }
}

BOOT_CODE void ide_setup(char* word)
{
    printk("ide_setup: %s", word);
    // This must precede parsing, because its first run resets the interface records and the bus
    // speed option.
    ide_one_time_setup();
    outcome result = outcome::bad;
    if (strncmp(word, "hd", 2) == 0 && word[2] >= 'a' && word[2] <= 'l') {
        result = drive_option(word);
    } else if (strncmp(word, "idebus", 6) == 0) {
        int speed;
        if (match_parm(word + 6, nullptr, &speed, 1) == 1) {
            result = outcome::done;
            if (speed >= 20 && speed <= 66)
                ide_bus_speed_option = speed;
            else
                printk(" -- BAD BUS SPEED! Expected value from 20 to 66");
        }
    } else if (strncmp(word, "ide", 3) == 0 && word[3] >= '0' && word[3] <= '5') {
        result = interface_option(word);
    }
    // interface_option has already finished the line when it returns stopped.
    if (result != outcome::stopped)
        printk(result == outcome::done ? "\n" : " -- BAD OPTION\n");
}

BOOT_CODE bool is_ide_word(const char* piece)
{
    // "hd=" is left for others, while any other word beginning with "hd" or "ide" is claimed here
    // and reported as bad if it makes no sense.
    return strncmp(piece, "ide", 3) == 0 || (strncmp(piece, "hd", 2) == 0 && piece[2] != '=');
}

} // namespace

void ide_one_time_setup()
{
    // The mark is cleared before the work starts, so later calls return here and keep what the
    // boot words have set.
    if (ide_one_time_magic != ide_defaults_pending)
        return;
    ide_one_time_magic = 0;
    for (unsigned index = 0; index < max_ide_interfaces; index++)
        ide_init_interface(index);
    // Every record gets its defaults before the first port set is registered.
    for (unsigned index = 0; index < max_ide_interfaces; index++) {
        ide_hw_ports hw = {};
        u16 base = ide_platform_ops->default_io_base(index);
        ide_platform_ops->init_hwif_ports(hw, base, 0, &hw.irq);
        hw.irq = ide_platform_ops->default_irq(base);
        (void)ide_register_hw(hw, nullptr);
    }
    ide_bus_speed_option = 0;
    ide_bus_speed = 0;
}

// Every word reaches it; it reads the IDE ones and leaves each word to the options after it.
BOOT_CODE bool ide_option_hook(char* word)
{
    // The cutting is done on a copy, since the original word still has to serve the options that
    // come after.
    char copy[longest_word];
    copy_string(copy, word);
    char* rest = copy;
    while (char* piece = next_token(rest, " \t"))
        if (is_ide_word(piece))
            ide_setup(piece);
    return false;
}
BOOT_OPTION("", ide_option_hook);

bool ide_xlate_1024(dev_t device, table_kind kind, unsigned table_heads, const char* marker)
{
    constexpr unsigned tried_heads[] = {4, 8, 16, 32, 64, 128, 255};
    constexpr unsigned track_sectors = 63;
    ide_drive* found = get_info_ptr(device);
    if (!found)
        return false;
    ide_drive& drive = *found;
    const char* note = "";
    bool changed = false;
    // "noremap" rules out both shifts but not the geometry translation further down.
    if (drive.remap != ide_remap::never) {
        if (kind == table_kind::shifted_disk) {
            drive.sector_offset = track_sectors;
            note = " [remap +63]";
            changed = true;
        } else if (kind == table_kind::shifted_boot_sector && drive.remap == ide_remap::usual) {
            drive.remap = ide_remap::first_sector;
            note = " [remap 0->1]";
            changed = true;
        }
    }

    constexpr unsigned table_head_counts[] = {32, 64, 128, 240, 255};
    // Only the listed head counts are believed. A table that says 16 leaves heads at 0, meaning
    // unknown.
    unsigned heads = 0;
    for (unsigned usual : table_head_counts)
        if (table_heads == usual)
            heads = usual;
    bool translate = !drive.forced_geom;
    // A plain table calls for translation only if it names a known head count and the drive does
    // not already report at least that many heads with 63 sectors.
    if (kind == table_kind::plain &&
        (!heads || (drive.bios_head >= heads && drive.bios_sect == track_sectors)))
        translate = false;
    // More than 16 heads shows that the geometry is already a translated one.
    if (kind == table_kind::shifted_boot_sector && drive.bios_head > 16)
        translate = false;
    if (translate) {
        u32 total = drive.driver ? drive.driver->capacity(drive) : 0;
        if (!heads) {
            heads = tried_heads[array_size(tried_heads) - 1];
            // Picks the fewest heads that keep the disk within 1024 cylinders. For 4000000
            // sectors, 32 heads reach 2064384 and 64 reach 4128768, so 64 is taken and the
            // cylinders come to 4000000 / 4032 = 992. Past 16450560 sectors it stays at 255 heads
            // and the cylinders exceed 1024.
            for (unsigned candidate : tried_heads) {
                if (u64{track_sectors} * candidate * 1024 >= total) {
                    heads = candidate;
                    break;
                }
            }
        }
        drive.bios_sect = track_sectors;
        drive.bios_head = heads;
        drive.bios_cyl = total / (track_sectors * heads);
        changed = true;
    }
    // Refreshed even if nothing above changed. This entry is the size that BLKGETSIZE reports for
    // the whole disk.
    drive.part[0].nr_sects = current_capacity(drive);
    if (changed)
        printk("%s%s [%d/%d/%d]", marker, note, drive.bios_cyl, drive.bios_head, drive.bios_sect);
    return changed;
}
