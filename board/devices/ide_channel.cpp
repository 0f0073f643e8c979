/*
 * Runs the task file as a small state machine. A write to the command port copies the registers
 * into command_, makes the channel busy and starts one timer, whose expiry calls next_step_. That
 * step ends in data offered, data requested, success or failure. Access to the data port then
 * moves through buffer_, and reaching its end schedules the next block. working_ and command_
 * belong to the command in progress, while the port registers may be rewritten meanwhile.
 */
#include <board/devices/ide_channel.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <utility>

namespace board {
namespace {

enum : u32 {
    data_port,
    error_port,
    count_port,
    sector_port,
    cylinder_low,
    cylinder_high,
    select_port,
    status_port,
    control_port = 0x206
};
enum : u8 {
    failed = 0x01,
    data_request = 0x08,
    seek_complete = 0x10,
    device_fault = 0x20,
    drive_ready = 0x40,
    busy = 0x80
};
enum : u8 { head_bits = 0x0f, slave_selected = 0x10, lba_selected = 0x40 };
enum : u8 { interrupt_masked = 0x02, resetting = 0x04 };

constexpr u8 idle = drive_ready | seek_complete;
constexpr u32 zero_count_sectors = 256; // what a sector count of 0 asks for
constexpr u8 active_or_idle = 0xff;     // the power mode that CHECK POWER MODE reports
// Stands for an address that could not be formed. It is above any sector count, so the range
// checks in read_block and write_block refuse it.
constexpr u32 no_sector = ~0u;
using kind = drive_fault::kind;

} // namespace

ide_channel::ide_channel(bus& memory, timeline& time, pin_unit& pins, u32 first_port, unsigned pin)
    : time_(time), pins_(pins), first_address_(io_port_base + first_port), pin_(pin), status_(idle),
      busy_(time, [this] { (this->*next_step_)(); })
{
    memory.attach(first_address_, status_port + 1, *this);
    memory.attach(first_address_ + control_port, 1, *this);
}

ata_drive& ide_channel::connect(unsigned unit, std::span<u8> sectors, ata_drive::model model)
{
    // The drive lives inside the channel, so connecting the same unit again replaces it in place.
    return drives_[unit].emplace(sectors, model);
}

ata_drive* ide_channel::selected()
{
    std::optional<ata_drive>& drive = drives_[bool(select_ & slave_selected)];
    return drive ? &*drive : nullptr;
}

u32 ide_channel::read(u32 address, unsigned size)
{
    if (!drives_[0] && !drives_[1])
        return ~0u;
    switch (u32 port = address - first_address_) {
    case data_port:
        return read_data(size);
    case error_port:
        return error_;
    case count_port:
        return count_;
    case sector_port:
        return sector_;
    case cylinder_low:
        return u8(cylinder_);
    case cylinder_high:
        return cylinder_ >> 8;
    case select_port:
        return select_;
    default:
        // With one drive connected, selecting the empty unit shows a status of 0, neither busy nor
        // ready.
        if (!selected())
            return 0;
        // Reading the status port acknowledges the interrupt. The control port returns the same
        // status and leaves the interrupt pending.
        if (port == status_port) {
            interrupting_ = false;
            update_line();
        }
        return status_;
    }
}

void ide_channel::write(u32 address, unsigned size, u32 value)
{
    switch (address - first_address_) {
    case data_port:
        return write_data(size, value);
    case error_port:
        feature_ = value;
        break;
    case count_port:
        count_ = value;
        break;
    case sector_port:
        sector_ = value;
        break;
    case cylinder_low:
        cylinder_ = (cylinder_ & 0xff00) | u8(value);
        break;
    case cylinder_high:
        cylinder_ = u8(cylinder_) | value << 8;
        break;
    case select_port:
        select_ = value;
        break;
    case status_port:
        start(value);
        break;
    case control_port:
        set_control(value);
        break;
    }
    // Selecting the other drive or changing the interrupt mask can move the line although no
    // command has finished.
    update_line();
}

void ide_channel::set_control(u8 value)
{
    u8 changed = std::exchange(control_, value) ^ value;
    // Both edges of the reset bit get past this test. Setting it stops the current step and holds
    // the channel busy with no timer running; clearing it starts the reset proper.
    if (!(changed & resetting))
        return;
    busy_.cancel();
    status_ = busy;
    interrupting_ = false;
    if (value & resetting)
        return;
    for (std::optional<ata_drive>& drive : drives_) {
        if (!drive)
            continue;
        drive->log.push_back({time_.now(), ata::soft_reset});
        drive->sectors_per_block = 0;
        // One timer serves both drives, so this cancel also drops the reset already started for
        // the first one. The channel then stays busy until another reset.
        if (drive->take_fault(kind::stay_busy, ata::soft_reset, 0, 0))
            return busy_.cancel();
        later(drive->reset_time, &ide_channel::finish_reset);
    }
}

void ide_channel::finish_reset()
{
    // Leaves the register values that a host looks for after a reset, with unit 0 selected. No
    // interrupt is raised.
    status_ = idle;
    error_ = drives_[0] ? drives_[0]->diagnostic : 1;
    count_ = sector_ = 1;
    cylinder_ = 0;
    select_ &= ~(head_bits | slave_selected);
}

std::optional<u32> ide_channel::addressed_sector()
{
    u32 head = select_ & head_bits;
    // A linear address has 28 bits: 4 from the head, 16 from the cylinder and 8 from the sector
    // register.
    if (select_ & lba_selected)
        return working_->has_lba() ? std::optional(head << 24 | cylinder_ << 8 | sector_) : std::nullopt;
    const drive_geometry& shape = working_->translation;
    if (sector_ == 0 || sector_ > shape.sectors || head >= shape.heads)
        return std::nullopt;
    // Sectors count from 1. With 16 heads and 63 sectors, cylinder 2, head 3, sector 4 is (2 * 16
    // + 3) * 63 + 3 = 2208. The cylinder is not checked here; one too large yields a sector that
    // the transfer refuses.
    return (cylinder_ * shape.heads + head) * shape.sectors + sector_ - 1;
}

void ide_channel::show_sector(u32 sector)
{
    // The inverse of addressed_sector: 2208 is on track 35, which gives cylinder 2, head 3, sector
    // 4. The mode comes from command_, since the select register may have changed since the
    // command began.
    const drive_geometry& shape = working_->translation;
    u32 track = sector / shape.sectors;
    sector_ = command_.lba ? sector : sector % shape.sectors + 1;
    cylinder_ = command_.lba ? sector >> 8 : track / shape.heads;
    select_ = (select_ & ~head_bits) | ((command_.lba ? sector >> 24 : track % shape.heads) & head_bits);
}

std::optional<drive_fault> ide_channel::fault(kind what, u32 sector, u32 count)
{
    return working_->take_fault(what, command_.code, sector, count);
}

void ide_channel::later(duration delay, step what)
{
    // There is room for one pending step. Each step has to replace the busy status itself, or the
    // drive would stay busy after it.
    status_ = busy;
    next_step_ = what;
    busy_.start(delay);
}

void ide_channel::start(u8 code)
{
    if (!selected())
        return;
    ata_command asked{time_.now(), code, 0, count_, feature_, bool(select_ & lba_selected)};
    // A busy drive logs the command but does not take it, so the transfer in progress keeps its
    // state. DEVICE RESET gets through, even when a fault has left the drive busy.
    if ((status_ & busy) && code != ata::device_reset)
        return selected()->log.push_back(asked);

    working_ = selected();
    bool transfers = asked.reads() || asked.writes();
    if (transfers) {
        // A bad address is not refused yet. The command fails when its first block is processed,
        // which for a write is after the host has supplied that block.
        asked.sector = addressed_sector().value_or(no_sector);
        asked.count = count_ ? count_ : zero_count_sectors;
    }
    command_ = asked;
    working_->log.push_back(asked);
    if (working_->on_command)
        working_->on_command(asked);
    interrupting_ = false;
    error_ = 0;

    u32 sectors = transfers ? asked.count : 0;
    // Decided once per command and used up by its first interrupt, so later blocks of the same
    // transfer interrupt normally.
    losing_interrupt_ = fault(kind::lost_interrupt, asked.sector, sectors).has_value();
    // A write has only to ask for its data at this point; the time for storing is charged after
    // each block.
    later(asked.writes() ? 1us : working_->command_time, &ide_channel::perform);
    // Cancelling after later() leaves the busy status set with no step to end it.
    if (fault(kind::stay_busy, asked.sector, sectors))
        busy_.cancel();
}

void ide_channel::perform()
{
    u32 sectors = command_.reads() || command_.writes() ? command_.count : 0;
    if (std::optional<drive_fault> refusal = fault(kind::abort, command_.sector, sectors))
        return fail(refusal->error.value_or(ata::aborted));
    if (fault(kind::write_fault, command_.sector, sectors)) {
        fail(ata::aborted);
        // Added after fail(), which overwrites the whole status.
        status_ |= device_fault;
        return;
    }
    bool packet_command = command_.code == ata::identify_packet || command_.code == ata::device_reset;
    // A packet device accepts just these two commands here, and other drives refuse both.
    if (packet_command != working_->is_packet_device())
        return fail(ata::aborted);

    switch (command_.code) {
    case ata::identify:
    case ata::identify_packet:
        return offer(std::bit_cast<std::array<u8, sector_size>>(working_->current_identity()));
    case ata::read_sectors:
    case ata::read_multiple:
        // block_sectors() is 0 for the multiple commands until SET MULTIPLE has chosen a block
        // size, so they are aborted.
        return block_sectors() ? read_block() : fail(ata::aborted);
    case ata::write_sectors:
    case ata::write_multiple:
        // The first block is requested without an interrupt, so the host has to poll for it.
        return block_sectors() ? request_block() : fail(ata::aborted);
    case ata::set_geometry:
        return set_geometry();
    case ata::set_multiple:
        return set_multiple();
    case ata::smart:
        return perform_smart();
    case ata::device_reset:
        status_ = idle;
        return;
    case ata::check_power_mode:
        count_ = active_or_idle;
        return succeed();
    case ata::recalibrate:
    case ata::door_lock:
    case ata::door_unlock:
    case ata::standby_immediate:
    case ata::idle_immediate:
    case ata::flush_cache:
    case ata::set_features:
        return succeed();
    default:
        return fail(ata::aborted);
    }
}

void ide_channel::set_geometry()
{
    // A count of 0 would divide by zero below.
    if (count_ == 0)
        return fail(ata::aborted);
    u32 heads = (select_ & head_bits) + 1;
    // The head field holds the highest head number, hence the 1 added. With 16 heads and 63
    // sectors, a drive of 100800 sectors gets 100 cylinders. The limit is what the 16-bit cylinder
    // register can hold.
    working_->translation = {std::min(working_->sector_count() / (heads * count_), 0xffffu), heads, count_};
    succeed();
}

void ide_channel::set_multiple()
{
    bool possible =
        count_ == 0 || (std::has_single_bit(count_) && count_ <= working_->most_sectors_per_block());
    // A refused size also switches multiple mode off. If the drive's limit is 16, then 8 is
    // accepted, while 12 and 32 are refused and leave 0.
    working_->sectors_per_block = possible ? count_ : 0;
    possible ? succeed() : fail(ata::aborted);
}

// The two tables hold a revision, the feature that asked for them, and a checksum.
void ide_channel::perform_smart()
{
    enum : u8 { read_values = 0xd0, read_thresholds = 0xd1, enable = 0xd8, disable = 0xd9 };
    constexpr u16 key = 0xc24f;
    if (cylinder_ == key && (feature_ == enable || feature_ == disable))
        return succeed();
    if (cylinder_ != key || (feature_ != read_values && feature_ != read_thresholds))
        return fail(ata::aborted);
    std::array<u8, sector_size> table{1, 0, feature_};
    // Makes the bytes of the table add up to 0 modulo 256. For read_values the sum is 0x01 + 0xd0
    // = 0xd1, so the checksum is 0x2f.
    table.back() = -std::accumulate(table.begin(), table.end(), 0);
    offer(table);
}

u32 ide_channel::block_sectors() const
{
    bool multiple = command_.code == ata::read_multiple || command_.code == ata::write_multiple;
    // The size of the next block, cut to what is left: 10 sectors at 8 per block go as 8 and then
    // 2.
    return std::min(command_.count, multiple ? working_->sectors_per_block : 1);
}

void ide_channel::read_block()
{
    u32 first = command_.sector;
    u32 sectors = block_sectors();
    for (u32 done = 0; done < sectors; done++) {
        // Shown before the checks, so that after a failure the registers name the sector that
        // failed.
        if (first != no_sector)
            show_sector(first + done);
        if (first + done >= working_->sector_count())
            return fail(ata::id_not_found);
        if (std::optional<drive_fault> bad = fault(kind::bad_read, first + done, 1))
            return fail(bad->error.value_or(ata::uncorrectable));
    }
    // Reached once the whole block has passed. A bad sector withholds the entire block, and count_
    // then still includes all of its sectors.
    command_.sector += sectors;
    count_ = command_.count -= sectors;
    offer(working_->sectors.subspan(size_t(first) * sector_size, sectors * sector_size));
}

void ide_channel::request_block()
{
    // The buffer's size marks the end of the block for write_data.
    buffer_.resize(block_sectors() * sector_size);
    position_ = 0;
    status_ = idle | data_request;
}

void ide_channel::write_block()
{
    for (size_t at = 0; at < buffer_.size(); at += sector_size) {
        u32 sector = command_.sector;
        if (sector != no_sector)
            show_sector(sector);
        if (sector >= working_->sector_count())
            return fail(ata::id_not_found);
        if (std::optional<drive_fault> bad = fault(kind::bad_write, sector, 1))
            return fail(bad->error.value_or(ata::uncorrectable));
        // Sectors are stored and counted one by one, so those before a failing sector stay
        // written.
        std::memcpy(&working_->sectors[size_t(sector) * sector_size], &buffer_[at], sector_size);
        command_.sector++;
        count_ = --command_.count;
        if (working_->on_sector_written)
            working_->on_sector_written(sector);
    }
    // One interrupt reports this block and announces the next. succeed() has to come first because
    // it would clear the data request.
    succeed();
    if (command_.count)
        request_block();
}

void ide_channel::offer(std::span<const u8> bytes)
{
    // Copied, so callers can pass a temporary, and a later write to the sectors does not alter
    // data already on offer.
    buffer_.assign(bytes.begin(), bytes.end());
    position_ = 0;
    status_ = idle | data_request;
    interrupt();
}

u32 ide_channel::read_data(unsigned size)
{
    u32 value = ~0u;
    if (!(status_ & data_request) || command_.writes())
        return value;
    // The port is 16 bits wide, so a byte access also uses up two bytes, and a 32-bit one takes
    // two words. Bytes not filled stay all ones.
    size_t taken = std::min<size_t>(std::max(size, 2u), buffer_.size() - position_);
    std::memcpy(&value, &buffer_[position_], taken);
    position_ += taken;
    if (position_ == buffer_.size()) {
        status_ = idle;
        // read_block has already reduced the count, so this delay is for the block to come. After
        // the last block, or after identify and SMART data, the drive just goes idle.
        if (command_.reads() && command_.count)
            later(working_->sector_time * block_sectors(), &ide_channel::read_block);
    }
    return value;
}

void ide_channel::write_data(unsigned size, u32 value)
{
    if (!(status_ & data_request) || !command_.writes())
        return;
    size_t given = std::min<size_t>(std::max(size, 2u), buffer_.size() - position_);
    std::memcpy(&buffer_[position_], &value, given);
    position_ += given;
    // The count still includes the block just filled, so the delay is for storing that one.
    if (position_ == buffer_.size())
        later(working_->sector_time * block_sectors(), &ide_channel::write_block);
}

void ide_channel::succeed()
{
    status_ = idle;
    interrupt();
}

void ide_channel::fail(u8 error)
{
    status_ = idle | failed;
    error_ = error;
    interrupt();
}

void ide_channel::interrupt()
{
    interrupting_ = !std::exchange(losing_interrupt_, false);
    update_line();
}

void ide_channel::stick_interrupt(bool stuck)
{
    stuck_ = stuck;
    update_line();
}

void ide_channel::update_line()
{
    // The pending flag survives masking and selection of the other drive, so the line rises again
    // once the mask is lifted or the drive that took the command is selected.
    pins_.set_input(pin_,
                    stuck_ || (interrupting_ && !(control_ & interrupt_masked) && selected() == working_));
}

} // namespace board
