// /proc/ide: a directory for each interface and drive, with small texts, and three files through which
// the administrator changes settings, registers and the subdriver.

#include "ide_internal.h"

#include <asm/uaccess.h>
#include <kavro/abi/stat.h>
#include <kavro/core/capability.h>
#include <kavro/core/log.h>
#include <kavro/lib/ctype.h>
#include <kavro/lib/format.h>
#include <kavro/lib/string.h>
#include <kavro/memory/slab.h>

namespace {

// Builds the tree under /proc/ide from tables of named entries and supplies the functions behind
// the files. Reading goes through `proc_read`, which wraps a small writer that gets the text and
// the interface or drive stored as the entry's data. Writing to config and settings copies the
// text into the kernel and parses it twice, first only to check it and then to carry it out. The
// directories are made after a probe and can be filled in again after later registrations, since
// entries already recorded in `proc` pointers are passed over.
constexpr mode_t readable_by_all = S_IFREG | 0444;
constexpr mode_t owner_only = S_IFREG | 0400;
constexpr mode_t owner_read_write = S_IFREG | 0600;
constexpr mode_t owner_write_all_read = S_IFREG | 0644;
// Ties the octal modes to their numbers: 0444 is 0x124, and with 0x8000 for a regular file that
// gives 0x8124.
static_assert(readable_by_all == 0x8124 && owner_only == 0x8100 && owner_read_write == 0x8180 &&
              owner_write_all_read == 0x81a4);

constexpr size_t longest_written_text = PAGE_SIZE;
// Longer names are cut to this length before the lookup.
constexpr size_t longest_setting_name = 30;
constexpr size_t longest_subdriver_name = 9;
constexpr size_t quoted_text = 15;
// Three seconds, since HZ is the number of ticks in one.
constexpr u32 config_busy_ticks = 3 * HZ;

// Null until `proc_ide_create` has run and again after `proc_ide_destroy`. Interfaces registered
// while it is null get no directory.
constinit proc_entry* proc_ide_root;

// The cast is unchecked: `data` must be the pointer given to `ide_add_proc_entries`, so entries of
// the interface table must be added with an interface and never with a drive.
ide_hwif& hwif_of(void* data)
{
    return *static_cast<ide_hwif*>(data);
}

ide_drive& drive_of(void* data)
{
    return *static_cast<ide_drive*>(data);
}

void put_words(proc_text& text, const u16* words)
{
    // Eight words to a line: word 7 is followed by a newline because (7 + 1) % 8 is 0. A sector of
    // 256 words makes 32 lines.
    for (unsigned i = 0; i < SECTOR_SIZE / 2; i++)
        text.print("%04x%c", words[i], (i + 1) % 8 ? ' ' : '\n');
}

// Runs a drive command that reads one block, and shows the block as words.
bool put_command_block(proc_text& text, ide_drive& drive, u8 command, u8 count, u8 feature)
{
    // The command block comes first in the buffer and the sector behind it. Nothing is added to
    // the text on failure, so the caller can choose what to show instead.
    owned<u8> buffer(static_cast<u8*>(kmalloc(sizeof(ide_command_block) + SECTOR_SIZE, MEM_KERNEL)));
    if (!buffer || ide_wait_cmd(drive, command, count, feature, 1, buffer.get()))
        return false;
    put_words(text, reinterpret_cast<const u16*>(buffer.get() + sizeof(ide_command_block)));
    return true;
}

// Interface files.

void write_channel(proc_text& text, void* data)
{
    text.print("%d\n", hwif_of(data).channel);
}

void write_config(proc_text& text, void*)
{
    text.put("(none)\n");
}

void write_mate(proc_text& text, void* data)
{
    ide_hwif& hwif = hwif_of(data);
    if (hwif.mate && hwif.mate->present)
        text.print("%s\n", hwif.mate->name);
    else
        text.put("(none)\n");
}

const char* chipset_name(ide_chipset chipset)
{
    // The position in the list is the chipset's number, so the list must follow the order of
    // `ide_chipset`. Numbers beyond its end give "(unknown)".
    constexpr const char* names[] = {"(none)", "generic",  "pci",     "cmd640",  "dtc2278", "ali14xx",
                                     "qd6580", "umc8672",  "ht6560b", "pdc4030", "rz1000",  "trm290",
                                     "cmd646", "cy82c693", "4drives", "mac-io"};
    unsigned index = to_underlying(chipset);
    return index < array_size(names) ? names[index] : "(unknown)";
}

void write_hwif_model(proc_text& text, void* data)
{
    text.print("%s\n", chipset_name(hwif_of(data).chipset));
}

const char* skip_blanks(const char* at, const char* end)
{
    while (at < end && isspace(*at))
        at++;
    return at;
}

// What the administrator writes to a file of settings, copied into kernel memory and terminated.
struct written_text {
    // `start` and `end` point into this copy and are good only as long as it lives.
    owned<char> copy;
    const char* start = nullptr; // past the leading blanks
    const char* end = nullptr;
};

// A write that was taken answers for all its bytes, the leading blanks too, or a writer would send them
// again and have the rest refused.
int taken_count(size_t count)
{
    return static_cast<int>(count);
}

// Checks the capability before anything is allocated or copied. On success `start` to `end` is the
// text to parse; it is empty for a count of 0 or for blanks alone, and the callers' loops then do
// nothing.
int copy_written_text(user_ptr<const char> buffer, size_t count, written_text& text)
{
    if (!capable(capability::sys_admin))
        return -EACCES;
    if (count > longest_written_text)
        return -EFAULT;
    // One byte more than the text, for the terminator.
    text.copy = owned<char>(static_cast<char*>(kmalloc(count + 1, MEM_KERNEL)));
    if (!text.copy || copy_from_user(text.copy.get(), buffer, count))
        return -EFAULT;
    text.copy[count] = 0;
    // The end comes from the count and not from the terminator, so a zero byte inside the text is
    // parsed as an ordinary character.
    text.end = text.copy.get() + count;
    text.start = skip_blanks(text.copy.get(), text.end);
    return 0;
}

struct config_entry {
    u16 port;
    u32 value;
    // How many digits the value was written with, which sets the width of the port access: 2 for a
    // byte, 4 for 16 bits, 8 for 32.
    unsigned digits;
};

// Null when the entry is good; the cursor moves behind it.
const char* parse_config_entry(const char*& at, const char* end, config_entry& entry)
{
    // An entry reads as "R1f6:a0": register 1f6, then the value a0 in two digits, which
    // `write_port` sends as one byte. Both numbers are hexadecimal without a prefix.
    if (at >= end || *at != 'R')
        return at < end && *at == 'P' ? "not a PCI device" : "expected 'R' or 'P'";
    at++;
    unsigned digits = 0;
    u32 port = 0;
    for (; at < end && isxdigit(*at); at++, digits++)
        port = port << 4 | hex_digit_value(*at);
    // The digits are counted as well as added up, so a number too long for `port` is refused here
    // before it is narrowed to 16 bits.
    if (digits == 0 || digits > 4)
        return "bad/missing register number";
    if (at >= end || *at != ':')
        return "missing ':'";
    at++;
    digits = 0;
    u32 value = 0;
    for (; at < end && isxdigit(*at); at++, digits++)
        value = value << 4 | hex_digit_value(*at);
    if (digits != 2 && digits != 4 && digits != 8)
        return "bad data, 2/4/8 digits required";
    if (at < end && !isspace(*at))
        return "expected whitespace after data";
    // Moves on to the next entry, so the caller's loop ends exactly at `end` even when the text
    // closes with a newline.
    at = skip_blanks(at, end);
    entry = {static_cast<u16>(port), value, digits};
    return nullptr;
}

void report_config_error(const char* message, const char* entry, const char* end)
{
    char quoted[quoted_text + 1];
    size_t length = 0;
    // Quotes at most 15 characters from the start of the bad entry, stops at the end of its line,
    // and shows control characters as '?' to keep the log readable.
    for (; length < quoted_text && entry + length < end && entry[length] && entry[length] != '\n'; length++)
        quoted[length] = iscntrl(entry[length]) ? '?' : entry[length];
    quoted[length] = 0;
    printk("parse error\n");
    printk("proc_ide: error: %s: '%s'\n", message, quoted);
}

bool group_busy(const ide_hwif* hwif)
{
    return hwif && hwif->hwgroup && hwif->hwgroup->busy;
}

// With interrupts off when it succeeds; `saved` is for `irq_restore`.
bool wait_for_idle_channels(ide_hwif& hwif, u32& saved)
{
    u32 deadline = jiffies + config_busy_ticks;
    for (;;) {
        // The test is made with interrupts off, and on success they stay off, so a channel seen
        // idle cannot be started by an interrupt before the registers are written. Between tests
        // they come back on, which lets a running command finish.
        saved = irq_save();
        if (!group_busy(&hwif) && !group_busy(hwif.mate))
            return true;
        irq_restore(saved);
        if (time_after(jiffies, deadline))
            return false;
    }
}

void write_port(const config_entry& entry)
{
    if (entry.digits == 2)
        outb(entry.value, entry.port);
    else if (entry.digits == 4)
        io_port<u16>(entry.port) = entry.value;
    else
        io_port<u32>(entry.port) = entry.value;
}

int write_config_registers(file&, user_ptr<const char> buffer, size_t count, void* data)
{
    ide_hwif& hwif = hwif_of(data);
    written_text text;
    if (int error = copy_written_text(buffer, count, text))
        return error;
    u32 saved = 0;
    // The first pass only parses, so a mistake in the last entry stops the write before any
    // register has changed. The second waits for both channels to be idle and writes with
    // interrupts off.
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 1 && !wait_for_idle_channels(hwif, saved)) {
            printk("/proc/ide/%s/config: channel(s) busy, cannot write\n", hwif.name);
            return -EBUSY;
        }
        for (const char* at = text.start; at < text.end;) {
            const char* entry_start = at;
            config_entry entry;
            if (const char* message = parse_config_entry(at, text.end, entry)) {
                // Only the second pass holds interrupts off. In the first, `saved` has not been
                // filled in yet.
                if (pass == 1)
                    irq_restore(saved);
                report_config_error(message, entry_start, text.end);
                return -EINVAL;
            }
            if (pass == 1)
                write_port(entry);
        }
    }
    irq_restore(saved);
    return taken_count(count);
}

// Drive files.

void write_driver(proc_text& text, void* data)
{
    ide_drive& drive = drive_of(data);
    if (drive.driver)
        text.print("%s version %s\n", drive.driver->name, drive.driver->version);
    else
        text.put("(none)\n");
}

int write_driver_choice(file&, user_ptr<const char> buffer, size_t count, void* data)
{
    if (!capable(capability::sys_admin))
        return -EACCES;
    // One byte longer than what is copied and zeroed beforehand, so the name is terminated even
    // when it fills the nine bytes.
    char name[longest_subdriver_name + 1] = {};
    if (copy_from_user(name, buffer, min(count, longest_subdriver_name)))
        return -EFAULT;
    return ide_replace_subdriver(drive_of(data), name) ? -EINVAL : static_cast<int>(count);
}

void write_identify(proc_text& text, void* data)
{
    ide_drive& drive = drive_of(data);
    // Packet devices refuse the plain command, so the media decides which of the two is sent. The
    // drive is asked anew at each read, and the stored identity is not used.
    u8 command = drive.media == ide_media::disk ? ata_command::identify : ata_command::identify_packet;
    if (!put_command_block(text, drive, command, 0, 0))
        text.put("\n");
}

void write_media(proc_text& text, void* data)
{
    switch (drive_of(data).media) {
    case ide_media::disk:
        return text.put("disk\n");
    case ide_media::cdrom:
        return text.put("cdrom\n");
    case ide_media::tape:
        return text.put("tape\n");
    case ide_media::floppy:
        return text.put("floppy\n");
    default:
        return text.put("UNKNOWN\n");
    }
}

void write_drive_model(proc_text& text, void* data)
{
    ide_drive& drive = drive_of(data);
    // The model begins at word 27 of the identity and has 40 characters, hence the precision in
    // the format.
    const char* model = drive.id ? reinterpret_cast<const char*>(drive.id + 27) : "";
    text.print("%.40s\n", model[0] ? model : "(none)");
}

void write_settings_table(proc_text& text, void* data)
{
    ide_drive& drive = drive_of(data);
    text.put("name\t\t\tvalue\t\tmin\t\tmax\t\tmode\n");
    text.put("----\t\t\t-----\t\t---\t\t---\t\t----\n");
    for (ide_setting* setting = drive.settings; setting; setting = setting->next) {
        int mul = setting->mul_factor, div = setting->div_factor;
        text.print("%-24s", setting->name);
        int value = ide_read_setting(drive, *setting);
        // Values are shown in the user's unit and converted back in `write_settings`. With a
        // multiplier of 1 and a divisor of 2, a stored 128 reads as 64, and 64 is written back as
        // 128.
        if (value >= 0)
            text.print("%-16d", value * mul / div);
        else
            text.print("%-16s", "write-only");
        // The minimum is rounded up and the maximum down, so the limits shown stay inside the real
        // ones. With factors 1 and 2, limits of 1 and 255 appear as 1 and 127.
        text.print("%-16d%-16d", (setting->min * mul + div - 1) / div, setting->max * mul / div);
        if (setting->readable())
            text.put("r");
        if (setting->writable())
            text.put("w");
        text.put("\n");
    }
}

// One "name:value" entry, the cursor moving behind it. False for a parse error.
bool parse_setting(ide_drive& drive, const char*& at, const char* end, ide_setting*& setting, int& value)
{
    const char* colon = at;
    while (colon < end && *colon != ':')
        colon++;
    // At least one character must follow the colon, so an entry that ends right after it is an
    // error.
    if (colon >= end || colon + 1 >= end)
        return false;
    char name[longest_setting_name + 1];
    size_t length = min<size_t>(colon - at, longest_setting_name);
    memcpy(name, at, length);
    name[length] = 0;
    at = colon + 1;
    u32 number = 0;
    // Decimal digits only. In "name:12 other:3" this gives 12 and stops at the blank, and the
    // cursor ends up on "other".
    while (at < end && isdigit(*at))
        number = number * 10 + (*at++ - '0');
    if (at < end && !isspace(*at))
        return false;
    at = skip_blanks(at, end);
    setting = ide_find_setting_by_name(drive, name);
    value = number;
    // An unknown name is reported like a syntax error, and the first pass therefore finds it
    // before any setting is written.
    return setting != nullptr;
}

int write_settings(file&, user_ptr<const char> buffer, size_t count, void* data)
{
    ide_drive& drive = drive_of(data);
    written_text text;
    if (int error = copy_written_text(buffer, count, text))
        return error;
    // The first pass checks syntax and names, the second applies the values. A setting may still
    // refuse its value in the second pass; its error is returned, and the entries before it stay
    // applied.
    for (int pass = 0; pass < 2; pass++) {
        for (const char* at = text.start; at < text.end;) {
            ide_setting* setting;
            int value;
            if (!parse_setting(drive, at, text.end, setting, value)) {
                printk("proc_ide_write_settings(): parse error\n");
                return -EINVAL;
            }
            if (pass == 1) {
                int result =
                    ide_write_setting(drive, *setting, value * setting->div_factor / setting->mul_factor);
                if (result)
                    return result;
            }
        }
    }
    return taken_count(count);
}

void write_capacity(proc_text& text, void* data)
{
    ide_drive& drive = drive_of(data);
    if (drive.driver)
        text.print("%li\n", static_cast<long>(drive.driver->capacity(drive)));
    else
        text.put("(none)\n");
}

// The disk's own files.

void write_cache(proc_text& text, void* data)
{
    ide_drive& drive = drive_of(data);
    // The identity counts the buffer in sectors of 512 bytes, so half of it is kilobytes: 4096
    // sectors read as 2048.
    if (drive.id)
        text.print("%i\n", drive.id[identify::buffer_size] / 2);
    else
        text.put("(none)\n");
}

void write_geometry(proc_text& text, void* data)
{
    ide_drive& drive = drive_of(data);
    text.print("physical     %d/%d/%d\n", drive.cyl, drive.head, drive.sect);
    text.print("logical      %d/%d/%d\n", drive.bios_cyl, drive.bios_head, drive.bios_sect);
}

// The three codes go into the feature register and choose what the one SMART command does.
constexpr u8 smart_enable = 0xd8;
constexpr u8 smart_read_values = 0xd0;
constexpr u8 smart_read_thresholds = 0xd1;

void write_smart(proc_text& text, ide_drive& drive, u8 table)
{
    // SMART is switched on before a table is read. If the drive refuses, the file is empty.
    if (ide_wait_cmd(drive, ata_command::smart, 0, smart_enable, 0, nullptr))
        return;
    (void)put_command_block(text, drive, ata_command::smart, 0, table);
}

void write_smart_values(proc_text& text, void* data)
{
    write_smart(text, drive_of(data), smart_read_values);
}

void write_smart_thresholds(proc_text& text, void* data)
{
    write_smart(text, drive_of(data), smart_read_thresholds);
}

void write_drivers(proc_text& text, void*)
{
    // Modules without a subdriver, such as the probe's own record, are passed over.
    for (ide_module& module : ide_modules)
        if (module.subdriver)
            text.print("%s version %s\n", module.subdriver->name, module.subdriver->version);
}

// The empty entry at the end is needed: the loops that add and remove entries stop at a null name.
constexpr ide_proc_table_entry hwif_entries[] = {
    {"channel", readable_by_all, proc_read<write_channel>, nullptr},
    {"config", owner_write_all_read, proc_read<write_config>, write_config_registers},
    {"mate", readable_by_all, proc_read<write_mate>, nullptr},
    {"model", readable_by_all, proc_read<write_hwif_model>, nullptr},
    {},
};

constexpr ide_proc_table_entry drive_entries[] = {
    {"driver", readable_by_all, proc_read<write_driver>, write_driver_choice},
    {"identify", owner_only, proc_read<write_identify>, nullptr},
    {"media", readable_by_all, proc_read<write_media>, nullptr},
    {"model", readable_by_all, proc_read<write_drive_model>, nullptr},
    {"settings", owner_read_write, proc_read<write_settings_table>, write_settings},
    {},
};

void create_drive_entries(ide_hwif& hwif)
{
    for (ide_drive& drive : hwif.drives) {
        // A drive that already has its directory is left alone, so a repeated call adds only what
        // is new.
        if (!drive.present || drive.proc)
            continue;
        drive.proc = proc_mkdir(drive.name, hwif.proc);
        if (drive.proc) {
            ide_add_proc_entries(drive.proc, drive_entries, &drive);
            if (drive.driver) {
                ide_add_proc_entries(drive.proc, subdriver_proc, &drive);
                ide_add_proc_entries(drive.proc, drive.driver->proc, &drive);
            }
        }
        char target[16];
        // The link in the root leads into the interface's directory, as in "hda" to "ide0/hda". It
        // is relative, so it does not depend on where proc is mounted.
        snprintf(target, sizeof target, "ide%d/%s", hwif.index, drive.name);
        if (!proc_symlink(drive.name, proc_ide_root, target))
            return;
    }
}

} // namespace

constexpr ide_proc_table_entry subdriver_proc[] = {
    {"capacity", readable_by_all, proc_read<write_capacity>, nullptr},
    {},
};

constexpr ide_proc_table_entry idedisk_proc[] = {
    {"cache", readable_by_all, proc_read<write_cache>, nullptr},
    {"geometry", readable_by_all, proc_ide_read_geometry, nullptr},
    {"smart_values", owner_only, proc_read<write_smart_values>, nullptr},
    {"smart_thresholds", owner_only, proc_read<write_smart_thresholds>, nullptr},
    {},
};

int proc_ide_read_geometry(char* page, char*& start, off_t offset, int count, bool& eof, void* data)
{
    return proc_read<write_geometry>(page, start, offset, count, eof, data);
}

void ide_add_proc_entries(proc_entry* directory, const ide_proc_table_entry* table, void* data)
{
    // A null directory or table is accepted, so callers can pass the result of `proc_mkdir` or a
    // subdriver's table without a test.
    if (!directory || !table)
        return;
    // NOLINTNEXTLINE(clang-analyzer-security.ArrayBound): every table ends with an entry without a name
    for (; table->name; table++) {
        proc_entry* entry = create_proc_entry(table->name, table->mode, directory);
        if (!entry)
            return;
        entry->link_count = 1;
        // Later handed to the read and write functions as their `data`, so the object must outlive
        // the entry.
        entry->data = data;
        entry->read_fn = table->read;
        entry->write_fn = table->write;
    }
}

void ide_remove_proc_entries(proc_entry* directory, const ide_proc_table_entry* table)
{
    if (!directory || !table)
        return;
    // NOLINTNEXTLINE(clang-analyzer-security.ArrayBound): every table ends with an entry without a name
    for (; table->name; table++)
        remove_proc_entry(table->name, directory);
}

// May be called again after each registration. An interface whose `proc` was kept across its
// removal gets only the missing drive directories.
void create_proc_ide_interfaces()
{
    if (!proc_ide_root)
        return;
    for (ide_hwif& hwif : ide_hwifs) {
        if (!hwif.present)
            continue;
        if (!hwif.proc) {
            hwif.proc = proc_mkdir(hwif.name, proc_ide_root);
            if (!hwif.proc)
                return;
            ide_add_proc_entries(hwif.proc, hwif_entries, &hwif);
        }
        create_drive_entries(hwif);
    }
}

void destroy_proc_ide_drives(ide_hwif& hwif)
{
    for (ide_drive& drive : hwif.drives) {
        if (!drive.proc)
            continue;
        // The subdriver's files can be found only through `drive.driver`, so this has to run while
        // the subdriver that added them is still attached.
        if (drive.driver) {
            ide_remove_proc_entries(drive.proc, drive.driver->proc);
            ide_remove_proc_entries(drive.proc, subdriver_proc);
        }
        // The files go before the directory that holds them. The name is then removed twice, as
        // the link in the root and as the directory under the interface.
        ide_remove_proc_entries(drive.proc, drive_entries);
        remove_proc_entry(drive.name, proc_ide_root);
        remove_proc_entry(drive.name, hwif.proc);
        // Lets `create_drive_entries` make the directory again if the drive returns.
        drive.proc = nullptr;
    }
}

void proc_ide_create()
{
    proc_ide_root = proc_mkdir("ide", nullptr);
    if (!proc_ide_root)
        return;
    create_proc_ide_interfaces();
    create_proc_read_entry("drivers", 0, proc_ide_root, proc_read<write_drivers>);
}

// Takes the tree down from the leaves: drives, then interface files and directories, then the
// root. The pointers are cleared on the way, so a second call returns at once.
void proc_ide_destroy()
{
    if (!proc_ide_root)
        return;
    remove_proc_entry("drivers", proc_ide_root);
    for (ide_hwif& hwif : ide_hwifs) {
        destroy_proc_ide_drives(hwif);
        if (hwif.proc) {
            ide_remove_proc_entries(hwif.proc, hwif_entries);
            remove_proc_entry(hwif.name, proc_ide_root);
            hwif.proc = nullptr;
        }
    }
    remove_proc_entry("ide", nullptr);
    proc_ide_root = nullptr;
}
