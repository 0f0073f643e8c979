// The board's audio unit alone, driven through its registers as a driver would.
#include <support/unit_alone.h>

namespace {

using namespace board;
using namespace std::chrono_literals;

// The registers, by offset: of the system unit, the interrupt unit and the audio unit.
enum : u32 {
    clock_mask = 0x60,
    level1_status = 0x80,
    level1_mask = 0x8c,
    audio_mask = 0x90,
    next_address = 0x28, // two halves: bits 0-15, then 16-24
    current_address = 0x2c,
    dma_enable = 0x46,
    speaker_control = 0x168,
    rate_code = 0x16a,
    sequencer = 0x17a,
    interrupt_status = 0x17c,
};
constexpr u16 acknowledged = 0xe;

constexpr u32 block_address = 0x10000;
constexpr duration block_time =
    std::chrono::nanoseconds(u64(audio_unit::block_samples) * std::nano::den / 8000);

class audio_alone : public unit_alone {
protected:
    bool interrupting() { return read(level1_status) & 1 << (14 - 8); }

    void give_next(u32 address)
    {
        write(next_address, address & 0xffff);
        write(next_address + 2, address >> 16);
    }

    void start(u32 address)
    {
        for (u32 i = 0; i < audio_unit::block_samples; i++)
            handheld.memory.write(address + 2 * i, 2, i % 1024);
        write(clock_mask, 1 << 2); // its clock
        write(level1_mask, 1 << (14 - 8));
        write(audio_mask, 8);
        give_next(address);
        write(current_address, address & 0xffff);
        write(current_address + 2, address >> 16);
        write(dma_enable, 1 << 2);
        write(speaker_control, 0x8000);
        write(rate_code, 4); // 8000 Hz
        write(sequencer, 1);
    }
};

// The first block interrupts as it starts; a block that ends with no next address interrupts and is
// followed by silence, until a next address is given.
TEST_F(audio_alone, interrupts_as_each_block_starts_and_plays_silence_on_an_underrun)
{
    start(block_address);
    ASSERT_EQ(handheld.audio.played().size(), 1u);
    EXPECT_TRUE(interrupting());
    EXPECT_FALSE(handheld.audio.played()[0].underrun);
    EXPECT_EQ(handheld.audio.played()[0].samples[1023], 1023);
    write(interrupt_status, acknowledged);
    EXPECT_FALSE(interrupting());

    pass(block_time);
    ASSERT_EQ(handheld.audio.played().size(), 2u);
    EXPECT_TRUE(handheld.audio.played()[1].underrun);
    EXPECT_EQ(handheld.audio.played()[1].samples[5], audio_unit::silence);
    EXPECT_TRUE(interrupting());
    write(interrupt_status, acknowledged);

    give_next(block_address + 0x1000);
    pass(block_time / 2);
    EXPECT_EQ(handheld.audio.played().size(), 2u); // the silent block plays out first
    pass(block_time / 2);
    ASSERT_EQ(handheld.audio.played().size(), 3u);
    EXPECT_FALSE(handheld.audio.played()[2].underrun);
    EXPECT_EQ(handheld.audio.played()[2].address, block_address + 0x1000);
    EXPECT_EQ(handheld.audio.played()[2].start - handheld.audio.played()[0].start, 2 * block_time);

    // Stopping the sequencer or the clock ends the playing.
    write(sequencer, 0);
    EXPECT_FALSE(handheld.audio.playing());
    pass(10 * block_time);
    EXPECT_EQ(handheld.audio.played().size(), 3u);
}

} // namespace
