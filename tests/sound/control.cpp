// The sound devices around one writer: resets, a mixer's close, a reader's open and a second writer
// leave its playback whole.
#include <support/scenario.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;

// Three blocks of one value: 3000 samples and the silence that pads the last block.
std::vector<u16> tone(u16 value)
{
    std::vector<u16> samples(3 * audio_unit::block_samples, audio_unit::silence);
    std::fill_n(samples.begin(), 3000, value);
    return samples;
}

TEST_F(scenario, playback_survives_a_reset_a_mixer_close_a_reader_and_a_second_writer)
{
    ext2_volume root = bare_root();
    root.add_program("/sbin/init", guest_program("sound", "control"));
    use_disk(drive_slot::hdc, root);
    boot();
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_EQ(checks().done(), 0) << report();

    // mu-law 0x9f and 0x1f, at 8000 Hz, each block once.
    std::vector<u16> expected = tone(641), second = tone(382), played;
    expected.insert(expected.end(), second.begin(), second.end());
    for (const audio_unit::block& each : handheld().audio.played()) {
        if (each.underrun)
            continue;
        EXPECT_EQ(each.rate, 8000u);
        played.insert(played.end(), each.samples.begin(), each.samples.end());
    }
    EXPECT_EQ(played.size(), expected.size());
    EXPECT_TRUE(played == expected);
    EXPECT_FALSE(handheld().audio.playing());
}

} // namespace
