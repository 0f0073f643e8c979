// One IDE interface: the task file, PIO transfers and the interrupt, for a master and a slave.
//
// Every command first makes the drive busy and completes later. A channel without drives reads as all ones.
#pragma once

#include <board/devices/ata_drive.h>
#include <board/devices/pin_unit.h>

namespace board {

class ide_channel : public device {
public:
    ide_channel(bus& memory, timeline& time, pin_unit& pins, u32 first_port, unsigned pin);

    ata_drive& connect(unsigned unit, std::span<u8> sectors, ata_drive::model kind);
    ata_drive& drive(unsigned unit = 0) { return drives_[unit].value(); }

    // Holds the interrupt line up, whatever the drives say.
    void stick_interrupt(bool stuck);

    u32 read(u32 address, unsigned size) override;
    void write(u32 address, unsigned size, u32 value) override;

private:
    using step = void (ide_channel::*)();

    ata_drive* selected();
    std::optional<u32> addressed_sector();
    void show_sector(u32 sector);
    std::optional<drive_fault> fault(drive_fault::kind what, u32 sector, u32 count);

    void set_control(u8 value);
    void finish_reset();
    void start(u8 code);
    void later(duration delay, step what);
    void perform();
    void perform_smart();
    void set_geometry();
    void set_multiple();

    u32 block_sectors() const;
    void read_block();
    void request_block();
    void write_block();
    void offer(std::span<const u8> bytes);
    u32 read_data(unsigned size);
    void write_data(unsigned size, u32 value);

    void succeed();
    void fail(u8 error);
    void interrupt();
    void update_line();

    timeline& time_;
    pin_unit& pins_;
    u32 first_address_;
    unsigned pin_;
    std::optional<ata_drive> drives_[2];

    u8 feature_ = 0;
    u8 count_ = 1;
    u8 sector_ = 1;
    u16 cylinder_ = 0;
    u8 select_ = 0xa0;
    u8 control_ = 0;
    u8 status_;
    u8 error_ = 1;
    bool interrupting_ = false;
    bool stuck_ = false;
    bool losing_interrupt_ = false;

    ata_drive* working_ = nullptr; // the drive that took `command_`
    ata_command command_{};        // its sector and count move on with the transfer
    std::vector<u8> buffer_;
    size_t position_ = 0;
    step next_step_ = nullptr;
    timer busy_;
};

} // namespace board
