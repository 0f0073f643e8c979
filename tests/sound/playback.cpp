// Playback: what the speaker gives for every format, judged against the samples that sox decodes.
#include <sound/cases.h>
#include <support/scenario.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;

constexpr u32 block_samples = audio_unit::block_samples;

std::vector<std::string> sox_input(int format)
{
    switch (format) {
    case sample_format::mu_law:
        return {"-e", "mu-law", "-b", "8"};
    case sample_format::a_law:
        return {"-e", "a-law", "-b", "8"};
    case sample_format::u8:
        return {"-e", "unsigned-integer", "-b", "8"};
    case sample_format::s8:
        return {"-e", "signed-integer", "-b", "8"};
    case sample_format::s16_le:
        return {"-e", "signed-integer", "-b", "16", "-L"};
    case sample_format::s16_be:
        return {"-e", "signed-integer", "-b", "16", "-B"};
    case sample_format::u16_le:
        return {"-e", "unsigned-integer", "-b", "16", "-L"};
    // This is u16_be; a format added to the cases without its own label here would be decoded as
    // it too.
    default:
        return {"-e", "unsigned-integer", "-b", "16", "-B"};
    }
}

// sox gives 16-bit linear values. The laws keep their own 10-bit scale; the others are averaged on the
// format's unsigned scale before they lose their low bits.
std::vector<u16> expected_samples(const play_case& each, const std::string& raw)
{
    // -D turns off sox's dither, which would otherwise add noise and spoil an exact comparison.
    std::vector<std::string> command = {
        "sox", "-D", "-t", "raw", "-r", std::to_string(each.speed), "-c", std::to_string(each.channels)};
    for (const std::string& option : sox_input(each.format))
        command.push_back(option);
    // sox applies options to the file name after them: the first dash is standard input, the last
    // standard output.
    for (const char* option : {"-", "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", "-"})
        command.push_back(option);
    std::string decoded = tool_output(command, raw);
    std::vector<s16> linear(decoded.size() / 2);
    std::memcpy(linear.data(), decoded.data(), linear.size() * 2);

    bool law = each.format == sample_format::mu_law || each.format == sample_format::a_law;
    bool narrow = each.format == sample_format::u8 || each.format == sample_format::s8;
    std::vector<u16> out;
    for (size_t i = 0; i + each.channels <= linear.size(); i += each.channels) {
        u32 sum = 0;
        for (int c = 0; c < each.channels; c++) {
            int v = linear[i + c];
            // A law sample is cut to 10 bits here, before averaging: mu-law 0x9f decodes to 8316,
            // and (8316 + 32767) / 64 is 641. An 8-bit sample gets its unsigned byte back: 0x40
            // decodes to -16384, which gives -64 + 128 = 64.
            sum += law ? (v + 32767) / 64 : narrow ? (v >> 8) + 128 : v + 32768;
        }
        u32 average = sum / each.channels;
        // The order of averaging and scaling shows in the result. 16-bit channels at 63 and 65
        // average to 64 and give 1, where cutting each first would give 0. 8-bit channels at 64
        // and 65 average to 64 and give 256, not 258.
        out.push_back(law ? average : narrow ? average * 4 : average / 64);
    }
    return out;
}

class playback : public scenario {
protected:
    // Boots the guest once with a file of random bytes for each case, then follows its notes in
    // the order of play_cases, comparing the blocks played for each case with sox's decoding of
    // the same bytes. The expected result does not depend on caches.
    void play_all(bool caches)
    {
        hardware.cpu.model_caches = caches;
        ext2_volume root = bare_root();
        root.add_program("/sbin/init", guest_program("sound", "play"));
        std::vector<std::string> inputs;
        for (size_t index = 0; index < std::size(play_cases); index++) {
            const play_case& each = play_cases[index];
            std::string raw(each.samples * sample_bytes(each), '\0');
            for (char& byte : raw)
                byte = char(random()());
            root.add_file("/sound/" + std::to_string(index), raw);
            inputs.push_back(raw);
        }
        root.kilobytes = 16 * KB;
        use_disk(drive_slot::hdc, root);
        boot();

        size_t seen = 0;
        for (size_t index = 0; index < std::size(play_cases); index++) {
            const play_case& each = play_cases[index];
            SCOPED_TRACE(testing::Message() << "case " << index << ", format " << each.format << ", "
                                            << each.channels << " channels at " << each.speed << " Hz");
            std::string note = "played " + std::to_string(index);
            ASSERT_TRUE(run_until(
                [&] {
                    // The note may carry more text after a space. A bare prefix test would not do,
                    // as "played 1" also begins "played 10".
                    return std::ranges::any_of(checks().notes(), [&](const std::string& each) {
                        return each == note || each.starts_with(note + " ");
                    });
                },
                30s))
                << report();

            // Blocks added since the previous case's note belong to this one, which relies on the
            // run stopping before the next case's first block starts. Underrun blocks are silence
            // the unit supplied itself, so they are left out.
            std::vector<audio_unit::block> blocks;
            const auto& played = handheld().audio.played();
            for (size_t i = seen; i < played.size(); i++)
                if (!played[i].underrun)
                    blocks.push_back(played[i]);
            seen = played.size();

            std::vector<u16> expected = expected_samples(each, inputs[index]);
            ASSERT_EQ(expected.size(), each.samples);
            // Rounds up to whole blocks: 2500 samples become 3072, the last 572 of them silence,
            // because the driver pads the tail.
            expected.resize((expected.size() + block_samples - 1) / block_samples * block_samples,
                            audio_unit::silence);
            // Must stop the test on a mismatch, as the comparison below would run past the end of
            // expected if there were more blocks.
            ASSERT_EQ(blocks.size(), expected.size() / block_samples);
            for (size_t b = 0; b < blocks.size(); b++) {
                EXPECT_EQ(blocks[b].rate, u32(each.speed));
                EXPECT_TRUE(std::equal(blocks[b].samples.begin(), blocks[b].samples.end(),
                                       expected.begin() + b * block_samples))
                    << "block " << b;
                if (b > 0) {
                    // Consecutive blocks must start exactly one block's time apart, 128000
                    // microseconds at 8000 Hz, so an underrun between two of them fails here
                    // although it was skipped above. Whole microseconds hide the rounding of rates
                    // that do not divide evenly, such as 44100 Hz.
                    duration gap = blocks[b].start - blocks[b - 1].start;
                    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(gap).count(),
                              std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::nanoseconds(u64(block_samples) * std::nano::den / each.speed))
                                  .count());
                }
            }
        }
        ASSERT_TRUE(run_until_checks_done(10s)) << report();
        EXPECT_EQ(checks().done(), 0) << report();
        EXPECT_FALSE(handheld().audio.playing());
    }
};

TEST_F(playback, every_format_mono_and_stereo_plays_as_sox_decodes_it)
{
    play_all(false);
}

// Samples the guest writes must reach memory before the unit fetches them, which only this run
// tests with the caches in between.
TEST_F(playback, the_same_with_the_caches_modelled)
{
    play_all(true);
}

} // namespace
