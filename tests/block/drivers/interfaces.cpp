// The card's drive as programs reach it: its ioctls, its settings and register files under /proc/ide, the
// identify text (shown in the log for the scenario's judge), and the removal and return of its interface.

#include <asm/uaccess.h>
#include <block/ide/ide_internal.h>
#include <kavro/abi/block.h>
#include <kavro/block/block_device.h>
#include <kavro/core/initcall.h>
#include <kavro/core/log.h>
#include <kavro/lib/string.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/buffer.h>
#include <kavro/vfs/file.h>
#include <kavro/vfs/inode.h>
#include <support/check.h>

namespace {

// Drives the second interface's IDE drive by calling the driver's ioctl, /proc and registration
// functions directly from an initcall. The checks run in sequence and share one heap object
// through work, so each helper overwrites what the one before it left there. State carries over
// too: the multiple count of 8 set in the ioctl table is where the settings table starts. Removal
// of the interface comes last, because the drive record and /proc entries used earlier belong to
// it.
constexpr unsigned card_major = ide_hwif_majors[1]; // the card sits on the second interface
constexpr dev_t card = make_dev(card_major, 0);
constexpr dev_t card_partition = make_dev(card_major, 1);
// Each unit takes 64 minors, so minor 64 is the second drive of the same interface. None is
// attached, and the ioctl table expects -ENODEV for it.
constexpr dev_t card_mate = make_dev(card_major, 64);

// Buffers shared by all the checks. A result must be looked at before the next helper call reuses
// its field. The block holds a command header followed by one sector of reply data.
struct scratch {
    inode node;
    file opened;
    long value;
    u8 block[sizeof(ide_command_block) + SECTOR_SIZE];
    char page[PAGE_SIZE];
};

scratch* work;

// The device number in the inode is what selects drive and partition; no open file is passed. The
// guard lasts until the return, so that the driver's user copies accept kernel addresses.
int ioctl(dev_t device, unsigned command, unsigned long argument)
{
    kernel_access_guard kernel_pointers;
    work->node.i_rdev = device;
    return ide_blk_ioctl(work->node, nullptr, command, argument);
}

// Presets -1, so that a call which fails before storing anything is told apart from one that
// stores 0. The failing reads in the table expect this -1.
unsigned long value_place()
{
    work->value = -1;
    return reinterpret_cast<unsigned long>(&work->value);
}

struct ioctl_case {
    dev_t device;
    unsigned command;
    long argument; // -1: the address of a long to read into
    int result;
    long value; // what the long holds afterwards, when it was given
};

// In order: the writes change what later reads see.
const ioctl_case ioctl_cases[] = {
    {card, IDE_GET_MULTCOUNT, -1, 0, 0},
    {card, IDE_SET_MULTCOUNT, 32, -EINVAL, 0},
    {card, IDE_SET_MULTCOUNT, 8, 0, 0},
    {card, IDE_GET_MULTCOUNT, -1, 0, 8},
    {card_partition, IDE_SET_MULTCOUNT, 4, -EINVAL, 0},
    {card_partition, IDE_GET_MULTCOUNT, -1, 0, 8},
    {card, IDE_SET_32BIT, 4, -EINVAL, 0},
    {card, IDE_SET_32BIT, 1, 0, 0},
    {card, IDE_GET_32BIT, -1, 0, 1},
    {card, IDE_SET_KEEPSETTINGS, 1, 0, 0},
    {card, IDE_GET_KEEPSETTINGS, -1, 0, 1},
    {card, IDE_SET_UNMASKIRQ, 1, 0, 0},
    {card, IDE_GET_UNMASKIRQ, -1, 0, 1},
    {card, IDE_SET_NOWERR, 1, 0, 0},
    {card, IDE_GET_NOWERR, -1, 0, 1},
    {card, IDE_SET_NOWERR, 0, 0, 0},
    {card, IDE_GET_DMA, -1, 0, 0},
    {card, IDE_SET_DMA, 1, -EPERM, 0},
    {card, IDE_SET_PIO_MODE, 2, -ENOSYS, 0},
    {card, IDE_GET_NICE, -1, 0, ide_nice_1},
    {card, IDE_SET_NICE, ide_nice_2, -EPERM, 0},
    {card, IDE_SET_NICE, 0, 0, 0},
    {card, IDE_GET_NICE, -1, 0, 0},
    {card, BLKGETSIZE, -1, 0, 65536},
    {card, BLKRASET, 256, -EINVAL, 0},
    {card, BLKRAGET, -1, 0, 8},
    {card, BLKSECTGET, -1, 0, 128},
    {card, BLKSECTSET, 0, -EINVAL, 0},
    {card, BLKFRAGET, -1, 0, 31},
    {card, IDE_DRIVE_COMMAND, 0, 0, 0},
    {card_partition, IDE_GET_IDENTITY, -1, -EINVAL, -1},
    {card, 0x12345, 0, -EIO, 0},
    {0, IDE_GET_MULTCOUNT, -1, -EINVAL, -1},
    {card_mate, IDE_GET_MULTCOUNT, -1, -ENODEV, -1},
};

void check_ioctls()
{
    for (const ioctl_case& each : ioctl_cases) {
        unsigned long argument = each.argument == -1 ? value_place() : each.argument;
        CHECK_EQ(ioctl(each.device, each.command, argument), each.result);
        // Rows that pass a literal argument have nothing to read back, so their last column is
        // ignored.
        if (each.argument == -1)
            CHECK_EQ(work->value, each.value);
    }

    // The geometry has to agree with the size in the table: 4 heads * 32 sectors * 512 cylinders =
    // 65536 sectors.
    ide_geometry geometry = {};
    CHECK_EQ(ioctl(card, IDE_GET_GEOMETRY, reinterpret_cast<unsigned long>(&geometry)), 0);
    CHECK_EQ(geometry.heads, 4);
    CHECK_EQ(geometry.sectors, 32);
    CHECK_EQ(geometry.cylinders, 512);

    u16 identity[SECTOR_SIZE / 2];
    CHECK_EQ(ioctl(card, IDE_GET_IDENTITY, reinterpret_cast<unsigned long>(identity)), 0);
    CHECK_EQ(identity[0], 0x848a);

    // A raw IDENTIFY through the queue, and a transfer mode that the cable cannot carry.
    ide_command_block* block = reinterpret_cast<ide_command_block*>(work->block);
    *block = {ata_command::identify, 0, 0, 1};
    CHECK_EQ(ioctl(card, IDE_DRIVE_COMMAND, reinterpret_cast<unsigned long>(work->block)), 0);
    // The reply replaces the request in place: status in the first byte, sector data after the
    // four header bytes. The mask keeps busy (0x80), ready (0x40), data request (0x08) and error
    // (0x01), and only ready may be set.
    CHECK_EQ(work->block[0] & 0xc9, 0x40);
    CHECK_EQ(reinterpret_cast<u16*>(work->block + 4)[0], 0x848a);
    ide_command_block refused = {ata_command::set_features, 0x45, 3, 0};
    CHECK_EQ(ioctl(card, IDE_DRIVE_COMMAND, reinterpret_cast<unsigned long>(&refused)), 0);
    // The call returns 0 here as well, so the refusal shows only in the header, which comes back
    // as it was sent. A command that ran would have left its status in the first byte.
    CHECK_EQ(refused.command, ata_command::set_features);
    CHECK_EQ(refused.sector_count, 0x45);
    // With a block asked for, what comes back is the header and zeros, not old heap memory.
    memset(work->block, 0xee, sizeof work->block);
    *block = {ata_command::set_features, 0x45, 3, 1};
    CHECK_EQ(ioctl(card, IDE_DRIVE_COMMAND, reinterpret_cast<unsigned long>(work->block)), 0);
    CHECK_EQ(work->block[1], 0x45);
    // The 0xee fill makes a missing copy visible: a data byte that the driver does not write back
    // stays nonzero and fails the check.
    bool zeros = true;
    for (size_t i = sizeof(ide_command_block); i < sizeof work->block; i++)
        zeros &= work->block[i] == 0;
    CHECK(zeros);

    // Texts of IDENTIFY lose their padding and doubled blanks.
    u8 model[16] = {' ', ' ', 'A', 'B', ' ', ' ', 'C', 'D', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    // The two leading blanks go, the pair between B and C becomes one, and the eight trailing
    // blanks become zeros: 5 characters and 11 zeros. Comparing all 16 bytes also catches
    // leftovers behind the text.
    ide_fixstring(model, sizeof model, false);
    CHECK_EQ(memcmp(model, "AB CD\0\0\0\0\0\0\0\0\0\0\0", sizeof model), 0);
}

// Looks at direct children only. A null directory gives null, so callers can pass an unchecked
// lookup and test just the result.
proc_entry* child(proc_entry* directory, const char* name)
{
    for (proc_entry* entry = directory ? directory->children : nullptr; entry; entry = entry->next)
        if (strings_equal(entry->name, name))
            return entry;
    return nullptr;
}

// The whole text of a /proc/ide file, in the page.
int read_text(proc_entry* entry)
{
    char* start = nullptr;
    bool eof = false;
    // Asking for one byte less than the page leaves room for the terminator. An error or an empty
    // file leaves an empty string, for which print_lines prints nothing.
    int length = entry->read_fn(work->page, start, 0, PAGE_SIZE - 1, eof, entry->data);
    work->page[length > 0 ? length : 0] = 0;
    return length;
}

int write_text(proc_entry* entry, const char* text)
{
    kernel_access_guard kernel_pointers;
    return entry->write_fn(work->opened, user_ptr<const char>(reinterpret_cast<uintptr_t>(text)),
                           strlen(text), entry->data);
}

// Cuts the page up in place, turning each newline into a terminator, so the text cannot be used as
// a whole afterwards. A last line without a newline is not printed.
void print_lines(const char* prefix)
{
    for (char* line = work->page; *line;) {
        char* end = strchr(line, '\n');
        if (!end)
            break;
        *end = 0;
        printk("%s: %s\n", prefix, line);
        line = end + 1;
    }
}

int setting(ide_drive& drive, const char* name)
{
    return ide_read_setting(drive, *ide_find_setting_by_name(drive, name));
}

// A write that was taken counts all its bytes, leading blanks too, so that a writer never sends the rest
// again; a value the setting refuses is an error.
struct settings_case {
    const char* text;
    int result;
    int multcount;
    int nowerr;
};

// Rows build on each other. Malformed text changes nothing: "nowerr:0 multcount:" leaves nowerr at
// 1. A value that is refused only when applied does not undo what came before it: "nowerr:1
// multcount:40" fails, yet nowerr goes from 0 to 1.
const settings_case settings_cases[] = {
    {"multcount:4 nowerr:1", 20, 8, 1},
    {"  nowerr:0\n", 11, 8, 0},
    {"   nowerr:1", 11, 8, 1},
    {"\t\n nowerr:0 ", 12, 8, 0},
    {"multcount=2", -EINVAL, 8, 0},
    {"multcount:2 bogus:1", -EINVAL, 8, 0},
    {"nowerr:1 multcount:40", -EINVAL, 8, 1},
    {"nowerr:0 multcount:", -EINVAL, 8, 1},
    {"multcount:0", 11, 0, 1},
};

void check_proc_files(ide_drive& drive)
{
    proc_entry* directory = drive.proc;
    CHECK(directory);
    proc_entry* settings = child(directory, "settings");
    if (!CHECK(settings))
        return;
    for (const settings_case& each : settings_cases) {
        int result = write_text(settings, each.text);
        NOTE(each.text);
        CHECK_EQ(result, each.result);
        // Read through the driver's setting rather than the file's text, so that a fault in
        // formatting cannot hide a wrong value.
        CHECK_EQ(setting(drive, "multcount"), each.multcount);
        CHECK_EQ(setting(drive, "nowerr"), each.nowerr);
    }
    read_text(settings);
    print_lines("settings");

    proc_entry* config = child(drive.hwif->proc, "config");
    if (CHECK(config)) {
        CHECK_EQ(write_text(config, "R376:08 R376:8"), -EINVAL);
        CHECK_EQ(write_text(config, "P1f0:00"), -EINVAL);
        // Accepted text returns its full length, separators included; the last of these is 2 + 8 +
        // 1 + 8 + 1 = 20.
        CHECK_EQ(write_text(config, "R0376:08\n"), 9);
        CHECK_EQ(write_text(config, "  R0376:08"), 10);
        CHECK_EQ(write_text(config, "\n\tR0376:08 R0376:08 "), 20);
    }
    constexpr const char* shown[] = {"driver", "media", "model", "capacity", "cache", "geometry"};
    for (const char* name : shown) {
        proc_entry* entry = child(directory, name);
        if (CHECK(entry)) {
            read_text(entry);
            print_lines(name);
        }
    }
    proc_entry* identify = child(directory, "identify");
    if (CHECK(identify)) {
        CHECK_GT(read_text(identify), 0);
        print_lines("identify");
    }
}

bool card_readable()
{
    ref<buffer_head> first = bread(card, 0, BLOCK_SIZE);
    return first.get() != nullptr;
}

// Must run after everything that uses the old drive record or the held ports. The interface has to
// come back in slot 1, and the drive is looked up again instead of reusing the earlier pointer.
void check_unregister_and_register()
{
    ide_unregister(1);
    CHECK(!get_info_ptr(card));
    CHECK(!gendisk_for_major(card));
    CHECK_EQ(ide_register(0x170, 0x376, 0), 1);
    ide_drive* drive = get_info_ptr(card);
    if (!CHECK(drive))
        return;
    CHECK(drive->driver);
    // Registration was given interrupt 0, so 43 must have been found while the interface was being
    // set up.
    CHECK_EQ(drive->hwif->irq, 43);
    CHECK_EQ(drive->part[0].nr_sects, 65536u);
    CHECK(card_readable());
}

// The board's side: where interfaces lie, and /proc/giuinfo, which the scenario reads in the log.
void check_board()
{
    const ide_platform_operations& board = *ide_platform_ops;
    CHECK_EQ(board.default_io_base(0), 0x1f0);
    CHECK_EQ(board.default_io_base(1), 0x170);
    CHECK_EQ(board.default_io_base(2), 0);
    CHECK_EQ(board.default_irq(0x170), 0);
    ide_hw_ports hw = {};
    // Starts at -1 so that the expected 0 proves the call stored it. The control port was passed
    // as 0 and is derived from the base: 0x1f0 + 0x206 = 0x3f6.
    int irq = -1;
    board.init_hwif_ports(hw, 0x1f0, 0, &irq);
    CHECK_EQ(hw.io_ports[ide_port::status], 0x1f7);
    CHECK_EQ(hw.io_ports[ide_port::control], 0x3f6);
    CHECK_EQ(irq, 0);
    // The card's interface holds its ports; the empty first interface does not.
    CHECK_NE(board.check_region(0x170, 8), 0);
    CHECK_EQ(board.check_region(0x1f0, 8), 0);

    proc_entry* giuinfo = child(&proc_root, "giuinfo");
    if (!CHECK(giuinfo))
        return;
    char* start = nullptr;
    int length = giuinfo->info_fn(work->page, start, 0, PAGE_SIZE);
    work->page[length > 0 ? length : 0] = 0;
    print_lines("giuinfo");
}

void interfaces_test()
{
    work = kmalloc_object<scratch>(MEM_KERNEL);
    ide_drive* drive = get_info_ptr(card);
    // Later checks use both pointers without testing them, so the run ends here with a failure
    // code if either is missing.
    if (!CHECK(work) || !CHECK(drive))
        return checks_done(1);
    check_ioctls();
    check_proc_files(*drive);
    check_board();
    // Shows that the card still transfers data after the ioctl and /proc writes changed its
    // settings, before the interface is taken away.
    CHECK(card_readable());
    check_unregister_and_register();
    checks_done(0);
}
INITCALL(interfaces_test);

} // namespace
