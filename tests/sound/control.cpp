// The sound devices around one writer: resets, a mixer's close, a reader's open and a second writer
// leave its playback whole.
#include <board/host/audio_recording.h>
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
    boot_guest_as_init("sound", "control");
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_EQ(checks().done(), 0) << report();

    // mu-law 0x9f and 0x1f at 8000 Hz, then the full ring of unsigned 0x40 at 44100 Hz, each block once.
    std::vector<u16> expected = tone(641), second = tone(382), played;
    expected.insert(expected.end(), second.begin(), second.end());
    // Then one block at 16000 Hz, which the unit plays at 8000.
    constexpr size_t tones = 6 * audio_unit::block_samples, ring = 64 * audio_unit::block_samples;
    expected.resize(expected.size() + ring + audio_unit::block_samples, 0x40 * 4);
    for (const audio_unit::block& each : handheld().audio.played()) {
        if (each.underrun)
            continue;
        EXPECT_EQ(each.rate, played.size() < tones || played.size() >= tones + ring ? 8000u : 44100u);
        played.insert(played.end(), each.samples.begin(), each.samples.end());
    }
    EXPECT_EQ(played.size(), expected.size());
    EXPECT_TRUE(played == expected);
    EXPECT_FALSE(handheld().audio.playing());
    EXPECT_TRUE(log().contains("DMA sound: Illegal sound rate 16000\n")) << log();

    // The recording spans the speaker's time from its first block to the end of its last, at the rate of
    // the first.
    const auto& blocks = handheld().audio.played();
    ASSERT_FALSE(blocks.empty());
    fs::path recording = folder() / "speaker.wav";
    save_audio(handheld().audio, recording);
    double seconds = std::stod(tool_output({"sox", "--i", "-D", recording.string()}));
    double expected_seconds =
        std::chrono::duration<double>(blocks.back().start - blocks.front().start).count() + 1024.0 / 8000;
    EXPECT_NEAR(seconds, expected_seconds, 2.0 / 8000); // each end rounds down to a whole sample
    EXPECT_EQ(tool_output({"sox", "--i", "-r", recording.string()}), "8000\n");
}

} // namespace
