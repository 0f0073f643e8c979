// An ATA drive as a scenario sees it: its sectors, what it says of itself, what it was asked, and how it
// fails. The protocol is the channel's.
#pragma once

#include <board/types.h>

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace board {

inline constexpr u32 sector_size = 512;
inline constexpr u32 identity_words = sector_size / 2; // what IDENTIFY answers

namespace ata {
enum : u16 {
    device_reset = 0x08,
    recalibrate = 0x10,
    read_sectors = 0x20,
    write_sectors = 0x30,
    set_geometry = 0x91,
    identify_packet = 0xa1,
    smart = 0xb0,
    read_multiple = 0xc4,
    write_multiple = 0xc5,
    set_multiple = 0xc6,
    door_lock = 0xde,
    door_unlock = 0xdf,
    standby_immediate = 0xe0,
    idle_immediate = 0xe1,
    check_power_mode = 0xe5,
    flush_cache = 0xe7,
    identify = 0xec,
    set_features = 0xef,
    soft_reset = 0x100, // no command: the log's name for a reset through the control port
};

// The bits of the error register.
enum : u8 { aborted = 0x04, id_not_found = 0x10, uncorrectable = 0x40, bad_block = 0x80 };
} // namespace ata

struct ata_command {
    duration time;
    u16 code;
    u32 sector; // of a read or write, however it was addressed
    u32 count;
    u8 feature;
    bool lba;

    bool reads() const { return code == ata::read_sectors || code == ata::read_multiple; }
    bool writes() const { return code == ata::write_sectors || code == ata::write_multiple; }
};

struct drive_fault {
    enum class kind {
        bad_read,       // reading the sector ends with `error`
        bad_write,      // so does writing it, and it keeps its old bytes
        abort,          // the command ends with `error` before it has done anything
        write_fault,    // the command ends with the fault bit in the status
        lost_interrupt, // the command's first interrupt never comes
        stay_busy,      // until the next reset
    };
    static constexpr int always = -1;

    kind what;
    std::optional<u32> sector;  // only reads and writes that include it
    std::optional<u16> command; // only this command
    std::optional<u8> error;    // by default uncorrectable, or aborted
    int times = 1;
};

struct drive_geometry {
    u32 cylinders;
    u32 heads;
    u32 sectors;
};

class ata_drive : pinned {
public:
    enum class model { compact_flash, hard_disk, cdrom }; // a CD-ROM drive only identifies itself

    ata_drive(std::span<u8> sectors, model kind);

    u32 sector_count() const { return sectors.size() / sector_size; }
    bool is_packet_device() const { return kind_ == model::cdrom; }

    // These change the answer to IDENTIFY, and with it what the drive accepts.
    void set_model_name(std::string_view name);
    void set_geometry(drive_geometry physical);
    void disable_lba();
    bool has_lba() const;
    u32 most_sectors_per_block() const;

    // The words as they are now, with the current translation and block size.
    std::array<u16, identity_words> current_identity() const;

    // Finds a fault that applies, and uses up one of its times.
    std::optional<drive_fault> take_fault(drive_fault::kind what, u16 command, u32 sector, u32 count);

    std::span<u8> sectors;
    std::array<u16, identity_words> identity{};
    drive_geometry translation{};
    u32 sectors_per_block = 0; // of the multiple commands; 0 while they are off
    u8 diagnostic = 1;         // the error register after a reset
    duration command_time = 200us;
    duration sector_time = 50us;
    duration reset_time = 2ms;

    std::vector<drive_fault> faults;
    std::vector<ata_command> log;
    std::function<void(u32 sector)> on_sector_written;
    // Called as each command starts, before its times are read, so that it may change them.
    std::function<void(const ata_command& command)> on_command;

private:
    void set_text(unsigned first_word, unsigned words, std::string_view text);

    model kind_;
};

} // namespace board
