/*
 * Plays DMA blocks as a chain of timed events. A write to a control register starts or stops the
 * chain; each expiry of block_end_ runs next_block, which takes a newly written address or falls
 * back to silence, stores the samples, raises the interrupt and sets the timer again.
 * next_written_ tells it whether an address has come since the last one was taken.
 */
#include <board/devices/audio_unit.h>

namespace board {
namespace {

enum : u32 {
    next_address = 0x028, // two halves: bits 0-15, then 16-24
    current_address = 0x02c,
    output_enable = 0x040,
    dma_enable = 0x046,
    speaker_control = 0x168,
    rate_code = 0x16a,
    sequencer = 0x17a,
    interrupt_status = 0x17c,
};

constexpr u16 output_dma = 1 << 2;
constexpr u16 speaker_on = 1 << 15;
constexpr u16 output_interrupt = 1 << 3;
constexpr u16 acknowledged = 0xe;
constexpr u32 address_mask = (1 << 25) - 1;

u32 address_in(const std::array<u16, 0x180>& registers, u32 offset)
{
    return (registers[offset] | u32(registers[offset + 2]) << 16) & address_mask;
}

} // namespace

audio_unit::audio_unit(bus& memory, timeline& time, interrupt_unit& interrupts, const system_unit& system)
    : register_unit(on_chip_base), memory_(memory), time_(time), interrupts_(interrupts), system_(system),
      block_end_(time, [this] { next_block(); })
{
    memory.attach(on_chip_base + next_address, current_address + 4 - next_address, *this);
    memory.attach(on_chip_base + output_enable, dma_enable + 2 - output_enable, *this);
    memory.attach(on_chip_base + speaker_control, interrupt_status + 2 - speaker_control, *this);
}

u32 audio_unit::rate() const
{
    switch (registers_[rate_code]) {
    case 0:
        return 11025;
    case 1:
        return 22050;
    case 2:
        return 44100;
    default:
        return slowest_rate;
    }
}

bool audio_unit::may_run() const
{
    return system_.runs(system_unit::clock::audio) && registers_[sequencer] == 1 &&
           (registers_[speaker_control] & speaker_on) && (registers_[dma_enable] & output_dma);
}

void audio_unit::raise()
{
    status_ |= output_interrupt;
    interrupts_.request_audio(status_);
}

void audio_unit::start_or_stop()
{
    if (!may_run()) {
        block_end_.cancel();
        return;
    }
    // A chain already running is left alone, so rewriting a control register does not restart the
    // block being played.
    if (!block_end_.running()) {
        current_ = address_in(registers_, current_address);
        next_block();
    }
}

// The block that now starts is read whole: the writer never touches a block that the DMA holds.
void audio_unit::next_block()
{
    // The audio clock is governed by system_ and may have stopped since the last block; the chain
    // then ends here until a later control write starts it.
    if (!may_run())
        return;
    bool underrun = !next_written_;
    if (!underrun) {
        current_ = address_in(registers_, next_address);
        next_written_ = false;
    }
    block& out = played_.emplace_back(block{time_.now(), rate(), underrun, current_, {}});
    // Unreadable memory gives sample 0, the lowest level, whereas silence is 512.
    for (u32 i = 0; i < block_samples; i++)
        out.samples[i] =
            underrun ? silence : u16(memory_.read(current_ + 2 * i, 2).value_or(0) & sample_mask);
    raise();
    // The rate is taken anew for each block, so a change waits for the next one. At 8000 Hz, 1024
    // samples last 128 ms.
    block_end_.start(std::chrono::nanoseconds(u64(block_samples) * std::nano::den / rate()));
}

u16 audio_unit::read_register(u32 offset)
{
    if (offset == interrupt_status)
        return status_;
    return offset < registers_.size() ? registers_[offset] : 0;
}

void audio_unit::write_register(u32 offset, u16 value)
{
    if (offset == interrupt_status) {
        // Writing 1 to a status bit clears it, and the request is renewed from what remains.
        status_ &= ~(value & acknowledged);
        interrupts_.request_audio(status_);
        return;
    }
    if (offset >= registers_.size())
        return;
    registers_[offset] = value;
    // Either half counts as a new address, even with an unchanged value, so a block can be
    // repeated.
    if (offset == next_address || offset == next_address + 2)
        next_written_ = true;
    if (offset == sequencer || offset == speaker_control || offset == dma_enable)
        start_or_stop();
}

} // namespace board
