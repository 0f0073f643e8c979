// The audio interface unit's output side: DMA reads blocks of 2 KB, 1024 samples of 10 bits, and plays
// them through the speaker at one of four rates.
//
// The unit interrupts each time the next block's address becomes the current one, the first time
// included, and when a block ends with no new next address written: then it plays a block of silence
// and looks again. What the speaker gave is kept, sample by sample, for a scenario or a recording.
#pragma once

#include <board/devices/system_unit.h>

namespace board {

class audio_unit : public register_unit {
public:
    static constexpr u32 block_samples = 1024;
    static constexpr unsigned sample_bits = 10;
    static constexpr u16 sample_mask = (1 << sample_bits) - 1;
    static constexpr u16 silence = 1 << (sample_bits - 1);
    static constexpr u32 slowest_rate = 8000;

    // A sample as the host's sound and WAV files take it: signed, in 16 bits.
    static constexpr s16 linear(u16 sample)
    {
        return s16((int(sample) - silence) * (1 << (16 - sample_bits)));
    }

    audio_unit(bus& memory, timeline& time, interrupt_unit& interrupts, const system_unit& system);

    // Every block played since power-on, silent ones included. A block that a stop cut short keeps all
    // its samples: the next one's start tells where it ended.
    struct block {
        duration start;
        u32 rate;
        bool underrun; // silence, because no next block was given
        u32 address;
        std::array<u16, block_samples> samples;
    };
    const std::vector<block>& played() const { return played_; }
    bool playing() const { return block_end_.running(); }
    u32 rate() const;

private:
    u16 read_register(u32 offset) override;
    void write_register(u32 offset, u16 value) override;

    bool may_run() const;
    void start_or_stop();
    void next_block();
    void raise();

    bus& memory_;
    timeline& time_;
    interrupt_unit& interrupts_;
    const system_unit& system_;
    timer block_end_;
    std::array<u16, 0x180> registers_{}; // by offset, for those that only hold their value
    bool next_written_ = false;
    u32 current_ = 0;
    u16 status_ = 0;
    std::vector<block> played_;
};

} // namespace board
