// What the files of the IDE driver share.
#pragma once

#include <asm/io.h>
#include <kavro/abi/ide.h>
#include <kavro/block/ide.h>
#include <kavro/proc/proc_entry.h>
#include <kavro/vfs/device.h>

struct ide_setting;

// Ticks.
inline constexpr u32 wait_command = 1000;   // for an armed command
inline constexpr u32 wait_ready = 3;        // before a request
inline constexpr u32 wait_data_request = 5; // after a write command
inline constexpr u32 wait_reset_poll = 5;
inline constexpr u32 wait_reset = 3000; // also the longest stall, and the polled waits of the probe

inline constexpr unsigned words_per_sector = SECTOR_SIZE / sizeof(u32);

// The 16-bit words of a drive's IDENTIFY answer, and the lengths of its text fields in bytes.
namespace identify {
enum : unsigned {
    configuration = 0,
    cylinders = 1,
    heads = 3,
    sectors = 6,
    serial_number = 10,
    buffer_size = 21, // in sectors
    firmware = 23,
    model = 27,
    most_multiple = 47,
    io_32bit = 48,
    capabilities = 49,
    validity = 53,
    current_cylinders = 54,
    current_heads = 55,
    current_sectors = 56,
    current_multiple = 59,
    lba_capacity = 60,
    single_word_dma = 62, // for each kind of DMA: the high byte the mode in use, the low byte those supported
    multiword_dma = 63,
    ultra_dma = 88,
    last_lun = 125,
};
inline constexpr size_t serial_number_length = 20, firmware_length = 8, model_length = 40;
} // namespace identify

// A status is right when the good bits are set and the bad ones clear.
constexpr bool status_ok(u8 status, u8 good, u8 bad)
{
    return (status & (good | bad)) == good;
}

inline u8 ide_in(const ide_hwif& hwif, ide_port which)
{
    return inb(hwif.port(which));
}

inline void ide_out(const ide_hwif& hwif, ide_port which, u8 value)
{
    outb(value, hwif.port(which));
}

inline u8 drive_status(const ide_drive& drive)
{
    return ide_in(*drive.hwif, ide_port::status);
}

inline ide_hwgroup& group_of(const ide_drive& drive)
{
    return *drive.hwif->hwgroup;
}

inline ide_drive& unit_of(ide_hwif& hwif, unsigned unit)
{
    return hwif.drives[unit];
}

// hwif.cpp
void ide_init_interface(unsigned index);
extern bool ide_initializing;
extern int ide_bus_speed;
extern int ide_bus_speed_option; // from "idebus=", or 0
request_queue* ide_get_queue(dev_t device);
// 0 with interrupts off, or -EBUSY; `saved` is for `irq_restore`.
int ide_spin_wait_hwgroup(ide_drive& drive, u32& saved);
void ide_select(ide_drive& drive);
bool drive_is_flashcard(const ide_drive& drive);
void ide_fixstring(u8* text, size_t bytes, bool swap);

// request_loop.cpp
extern const request_routine ide_request_routines[max_ide_interfaces];
void ide_service_hwgroup(ide_hwgroup& group, int masked_irq);
void ide_set_handler(ide_drive& drive, ide_handler handler, u32 timeout, ide_expiry expiry);
void ide_intr(int irq, void* group, exception_frame& frame);
void ide_timer_expiry(ide_hwgroup& group);
void ide_end_request(bool uptodate, ide_hwgroup& group);
void ide_stall_queue(ide_drive& drive, u32 ticks);

// For a handler that arms the next one, with interrupts off and no handler armed. A timer that is still
// due sooner is left as it is: when it fires, it waits on for the deadline.
inline void ide_rearm(ide_drive& drive, ide_handler handler, u32 timeout, ide_expiry expiry = nullptr)
{
    ide_hwgroup& group = group_of(drive);
    group.handler = handler;
    group.expiry = expiry;
    u32 deadline = jiffies + timeout;
    group.handler_deadline = deadline;
    if (!group.timer.pending() || time_after(group.timer.expires, deadline))
        mod_timer(group.timer, deadline);
}

// pio.cpp: counts are in 32-bit words.
void ide_input_data(ide_drive& drive, void* buffer, size_t words);
void ide_output_data(ide_drive& drive, const void* buffer, size_t words);
void atapi_input_bytes(ide_drive& drive, void* buffer, size_t bytes);
void atapi_output_bytes(ide_drive& drive, const void* buffer, size_t bytes);

// ata_commands.cpp
enum class ide_action { wait, next, preempt, end };
void ide_cmd(ide_drive& drive, u8 command, u8 count, ide_handler handler);
// False when the drive is ready; otherwise `result` holds what the error path gave.
bool ide_wait_stat(ide_step& result, ide_drive& drive, u8 good, u8 bad, u32 timeout);
void ide_delay_50ms();
ide_step ide_do_special(ide_drive& drive);
void ide_init_drive_cmd(request& rq);
int ide_do_drive_cmd(ide_drive& drive, request& rq, ide_action action);
ide_step ide_start_drive_cmd(ide_drive& drive, request& rq);
void ide_end_drive_cmd(ide_drive& drive, u8 status, u8 error);
int ide_wait_cmd(ide_drive& drive, u8 command, u8 count, u8 feature, u8 blocks, u8* buffer);
// Waits until the drive's earlier requests are done.
int ide_wait_for_queue(ide_drive& drive);

// errors.cpp
u8 ide_dump_status(ide_drive& drive, const char* message, u8 status);
ide_step ide_error(ide_drive& drive, const char* message, u8 status);
ide_step ide_do_reset(ide_drive& drive);

// probe.cpp
int ide_probe_interfaces();
void hwif_unregister(ide_hwif& hwif);
extern ide_module* ide_probe;

// disk.cpp
int idedisk_attach_all();
extern const ide_proc_table_entry idedisk_proc[];

// subdrivers.cpp
extern const bdev_operations ide_fops;
extern slist<ide_module, &ide_module::next> ide_modules;
// 0 attached, 1 refused.
int ide_register_subdriver(ide_drive& drive, ide_subdriver& subdriver, int version);
int ide_unregister_subdriver(ide_drive& drive);
int ide_replace_subdriver(ide_drive& drive, const char* name);
ide_drive* ide_scan_devices(ide_media media, const char* name, const ide_subdriver* subdriver, unsigned n);
int ide_register_module(ide_module& module);
void ide_unregister_module(ide_module& module);
void ide_run_modules();
void ide_revalidate_drives();
int ide_revalidate_disk(dev_t device);
void ide_end_failed(ide_drive& drive);

// settings.cpp
enum class setting_type : u8 { int_value = 0, per_minor = 1, byte = 2, short_value = 3 };
enum class setting_mode : u8 { read = 1, write = 2, read_write = 3 };
inline constexpr int no_ioctl = -1;

struct ide_setting {
    char* name = nullptr;
    setting_mode rw = setting_mode::read;
    int read_ioctl = no_ioctl;
    int write_ioctl = no_ioctl;
    setting_type data_type = setting_type::byte;
    int min = 0;
    int max = 0;
    int mul_factor = 1;
    int div_factor = 1;
    void* data = nullptr;
    int (*set)(ide_drive& drive, int value) = nullptr;
    bool auto_remove = false;
    ide_setting* next = nullptr;

    bool readable() const { return to_underlying(rw) & to_underlying(setting_mode::read); }
    bool writable() const { return to_underlying(rw) & to_underlying(setting_mode::write); }
};

void ide_add_setting(ide_drive& drive, const char* name, setting_mode rw, int read_ioctl, int write_ioctl,
                     setting_type type, int min, int max, int mul, int div, void* data,
                     int (*set)(ide_drive&, int));
void ide_remove_setting(ide_drive& drive, const char* name);
void ide_remove_auto_settings(ide_drive& drive);
void ide_free_settings(ide_drive& drive);
ide_setting* ide_find_setting_by_ioctl(ide_drive& drive, unsigned command);
ide_setting* ide_find_setting_by_name(ide_drive& drive, const char* name);
int ide_read_setting(ide_drive& drive, const ide_setting& setting);
int ide_write_setting(ide_drive& drive, const ide_setting& setting, int value);
void ide_add_generic_settings(ide_drive& drive);

// ioctl.cpp
int ide_blk_ioctl(inode& node, file* file, unsigned command, unsigned long argument);

// proc_ide.cpp
struct ide_proc_table_entry {
    const char* name;
    mode_t mode;
    proc_read_routine read;
    proc_write_routine write;
};
void ide_add_proc_entries(proc_entry* directory, const ide_proc_table_entry* table, void* data);
void ide_remove_proc_entries(proc_entry* directory, const ide_proc_table_entry* table);
void create_proc_ide_interfaces();
void destroy_proc_ide_drives(ide_hwif& hwif);
void proc_ide_create();
void proc_ide_destroy();
extern const ide_proc_table_entry subdriver_proc[];
int proc_ide_read_geometry(char* page, char*& start, off_t offset, int count, bool& eof, void* data);

// options.cpp
extern u32 ide_one_time_magic;
inline constexpr u32 ide_defaults_pending = 0x12345678;
void ide_one_time_setup();
