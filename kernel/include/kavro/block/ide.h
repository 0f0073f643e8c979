// IDE interfaces, their drives, and the hardware groups that serve them.
//
// Interfaces that share an interrupt line form one group, which has at most one command in flight on all
// its drives. The group's busy flag is its lock: only its holder touches the ports. Group fields, ring
// links and request lists change with interrupts off.
#pragma once

#include <asm/ide.h>
#include <kavro/block/gendisk.h>
#include <kavro/block/request.h>
#include <kavro/core/timer.h>

struct file;
struct inode;
struct proc_entry;
struct ide_drive;
struct ide_hwgroup;
struct ide_hwif;
struct ide_setting;
struct ide_subdriver;
struct ide_proc_table_entry;

inline constexpr unsigned max_ide_interfaces = 6;
inline constexpr unsigned ide_units = 2;
inline constexpr unsigned ide_partition_bits = 6;
inline constexpr unsigned ide_minors_per_unit = 1 << ide_partition_bits;

// What a handler or a request starter leaves behind.
enum class ide_step : int {
    stopped = 0, // nothing is in flight for this request any more
    started = 1, // a handler and the group's timer are armed
};

using ide_handler = ide_step (*)(ide_drive& drive);
using ide_expiry = u32 (*)(ide_drive& drive); // more ticks to wait, or 0

enum class ide_media : u8 {
    disk = 0x20,
    scsi = 0x21,
    optical = 0x07,
    cdrom = 0x05,
    tape = 0x01,
    floppy = 0x00,
};

// The set-up commands that a drive is still to get before its next request.
enum class ide_special : u8 {
    set_geometry = 1,
    recalibrate = 2,
    set_multmode = 4,
    set_tune = 8,
};
FLAG_ENUM(ide_special);

enum class ide_autotune : u8 { usual = 0, tune = 1, never = 2 };
enum class ide_remap : u8 { usual = 0, first_sector = 1, never = 2 };

// The drive's interrupt may be masked, and the drive reset, through the device-control register.
inline constexpr u8 ide_ctl_usual = 0x08;
inline constexpr u8 ide_ctl_mask_interrupt = 0x02;
inline constexpr u8 ide_ctl_reset = 0x04;

// The drive-select register: fixed bits, the unit, LBA addressing, and the head or bits 24-27 of the
// block number.
inline constexpr u8 ide_select_usual = 0xa0;
inline constexpr u8 ide_select_slave = 0x10;
inline constexpr u8 ide_select_lba = 0x40;
inline constexpr u8 ide_select_head = 0x0f;

namespace ata_status {
inline constexpr u8 busy = 0x80, ready = 0x40, write_fault = 0x20, seek_done = 0x10, data_request = 0x08,
                    corrected = 0x04, index = 0x02, error = 0x01;
}

namespace ata_error {
inline constexpr u8 bad_block = 0x80, uncorrectable = 0x40, id_not_found = 0x10, aborted = 0x04,
                    no_track0 = 0x02, no_address_mark = 0x01;
}

namespace ata_command {
inline constexpr u8 device_reset = 0x08, recalibrate = 0x10, read = 0x20, write = 0x30, set_geometry = 0x91,
                    identify_packet = 0xa1, smart = 0xb0, read_multiple = 0xc4, write_multiple = 0xc5,
                    set_multiple = 0xc6, door_lock = 0xde, door_unlock = 0xdf, idle_immediate = 0xe1,
                    identify = 0xec, set_features = 0xef, vendor_enable = 0xf0;
}

struct ide_drive {
    request_queue queue;       // its own, and the only one of its minors
    ide_drive* next = nullptr; // in the group's ring of present drives
    u32 sleep_until = 0;       // not served before this tick; 0 when not sleeping
    u32 service_start = 0;
    u32 service_time = 0;
    flags<ide_special> pending;
    bool keepsettings = false; // across a reset
    bool using_dma = false;
    bool dma_active = false;
    bool unmaskirq = false; // other interrupts may come while its handlers run
    bool slow = false;      // the data port is addressed afresh for each word
    bool bswap = false;     // the bytes of each data word are swapped
    bool overlap = false;
    bool nice1 = false; // gives way to the other drives of the group

    bool present = false;
    bool noprobe = false;
    bool busy = false; // its partitions are being read again
    bool removable = false;
    bool forced_geom = false;
    bool no_unmask = false;
    bool no_io_32bit = false;
    bool no_bios = false;
    bool revalidate = false;
    bool atapi_overlap = false;
    bool nice0 = false;
    bool nice2 = false;
    bool doorlocking = false;
    bool ata_flash = false; // a flash card that may have a mate
    ide_autotune autotune = ide_autotune::usual;
    ide_remap remap = ide_remap::usual;

    u8 ide_scsi = 0;
    ide_media media = ide_media::disk;
    u8 select = ide_select_usual; // plus the head, for each command
    u8 ctl = ide_ctl_usual;
    u8 ready_stat = ata_status::ready;
    u8 multcount = 0; // sectors of a multiple block; 0 for single sectors
    u8 mult_wanted = 0;
    u8 pio_wanted = 0;
    u8 io_32bit = 0; // 0, 1, or 2 and 3 for 32 bits after the synchronising reads
    u8 bad_wstat = 0;
    u8 nowerr = 0;
    u8 sector_offset = 0; // sectors hidden at the start
    u32 usage = 0;        // opens
    u8 head = 0, sect = 0;
    u8 bios_head = 0, bios_sect = 0;
    u32 bios_cyl = 0, cyl = 0;
    u32 capacity = 0; // sectors

    ide_hwif* hwif = nullptr;
    wait_queue wqueue; // openers, while it is busy
    u16* id = nullptr; // what IDENTIFY said, or null
    disk_partition* part = nullptr;
    char name[4] = {};
    ide_subdriver* driver = nullptr;
    void* driver_data = nullptr;
    proc_entry* proc = nullptr;
    ide_setting* settings = nullptr; // by name
    char driver_req[10] = {};        // the subdriver that it is to get; empty for any
    int last_lun = 0;
    bool forced_lun = false;

    unsigned unit() const { return (select >> 4) & 1; }
    bool uses_lba() const { return select & ide_select_lba; }
};

enum class ide_chipset : int { unknown = 0, generic = 1, pci = 2, four_drives = 14 };

enum class ide_dma_action : int {
    read,
    write,
    begin,
    end,
    check,
    on,
    off,
    off_quietly,
    test_irq,
    bad_drive,
    good_drive,
    verbose,
    retune,
    lost_irq,
    timeout,
};

struct ide_hwif {
    ide_hwif* next = nullptr; // in the group's ring
    ide_hwgroup* hwgroup = nullptr;
    ide_port_set io_ports;
    ide_hw_ports hw;
    ide_drive drives[ide_units];
    gendisk* gd = nullptr;
    void (*tuneproc)(ide_drive& drive, u8 pio) = nullptr;
    void (*selectproc)(ide_drive& drive) = nullptr;
    void (*resetproc)(ide_drive& drive) = nullptr;
    int (*dmaproc)(ide_dma_action action, ide_drive& drive) = nullptr;
    ide_hwif* mate = nullptr;
    u16 dma_base = 0;
    u32 chipset_words[3] = {};
    proc_entry* proc = nullptr;
    int irq = 0;
    u8 major = 0;
    char name[6] = {};
    u8 index = 0;
    ide_chipset chipset = ide_chipset::unknown;
    bool noprobe = false;
    bool present = false;
    bool serialized = false;
    bool sharing_irq = false;
    bool reset = false;
    bool autodma = false;
    bool udma_four = false;
    u8 channel = 0;
    bool straight8 = false;

    u16 port(ide_port which) const { return io_ports[which]; }
};

struct ide_hwgroup {
    ide_handler handler = nullptr;
    int busy = 0;
    int sleeping = 0; // the timer only wakes the service loop
    ide_drive* drive = nullptr;
    ide_hwif* hwif = nullptr;
    request* rq = nullptr;
    kernel_timer timer; // may run early, and then waits on for the handler's deadline
    u32 handler_deadline = 0;
    request wrq;           // the multiple write works on this copy
    u32 poll_deadline = 0; // while a reset is polled
    ide_expiry expiry = nullptr;
};

struct ide_subdriver {
    const char* name = nullptr;
    const char* version = nullptr;
    ide_media media = ide_media::disk;
    bool busy = false;
    bool supports_dma = false;
    bool supports_overlap = false;
    int (*cleanup)(ide_drive& drive) = nullptr;
    ide_step (*do_request)(ide_drive& drive, request& rq, u32 block) = nullptr;
    void (*end_request)(bool uptodate, ide_hwgroup& group) = nullptr;
    int (*ioctl)(ide_drive& drive, inode& node, file* file, unsigned command,
                 unsigned long argument) = nullptr;
    int (*open)(inode& node, file& file, ide_drive& drive) = nullptr;
    void (*release)(inode& node, file* file, ide_drive& drive) = nullptr;
    int (*media_change)(ide_drive& drive) = nullptr;
    void (*pre_reset)(ide_drive& drive) = nullptr;
    u32 (*capacity)(ide_drive& drive) = nullptr;
    ide_step (*special)(ide_drive& drive) = nullptr;
    const ide_proc_table_entry* proc = nullptr;
};

enum class ide_module_kind : int { probe = 1, driver = 2 };

struct ide_module {
    ide_module_kind kind = ide_module_kind::driver;
    int (*init)() = nullptr;
    ide_subdriver* subdriver = nullptr;
    ide_module* next = nullptr;
};

extern ide_hwif ide_hwifs[max_ide_interfaces];

// Null, or the present drive of that device.
ide_drive* get_info_ptr(dev_t device);
u32 current_capacity(ide_drive& drive);

// The boot-time set-up, from the block layer's.
void ide_boot_init();

// Index, or -1.
int ide_register_hw(const ide_hw_ports& hw, ide_hwif** out);
int ide_register(int data_port, int control_port, int irq);
void ide_unregister(unsigned index);

// What the partition reader asks of the driver when a table shows a disk manager or another geometry.
bool ide_xlate_1024(dev_t device, table_kind kind, unsigned heads, const char* marker);

// Makes the ports of a board's interface. An offset of -1 stands for the given control or interrupt port.
void ide_setup_ports(ide_hw_ports& hw, u16 base, const int offsets[ide_port_count], u16 control,
                     u16 interrupt, int (*acknowledge)(ide_hwif&), int irq);

// For chipset code: sets the drive's transfer mode by polling. 0, or 1 when the drive refused.
int ide_config_drive_speed(ide_drive& drive, u8 speed);

// The boot option's handler: it reads "ide" and "hd" words, and leaves every word to later ones.
bool ide_option_hook(char* word);
