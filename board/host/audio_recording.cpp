#include <board/host/audio_recording.h>

namespace board {
namespace {

void put_le(std::string& out, u32 value, unsigned bytes)
{
    for (unsigned i = 0; i < bytes; i++)
        out.push_back(char(value >> 8 * i));
}

s16 linear(u16 sample)
{
    return s16((int(sample) - audio_unit::silence) * 64);
}

u64 samples_in(duration span, u32 rate)
{
    return u64(span.count()) * rate / std::nano::den;
}

} // namespace

void save_audio(const audio_unit& speaker, const fs::path& path)
{
    const std::vector<audio_unit::block>& blocks = speaker.played();
    u32 rate = blocks.empty() ? 8000 : blocks.front().rate;
    std::vector<s16> samples;
    if (!blocks.empty()) {
        duration start = blocks.front().start;
        for (const audio_unit::block& each : blocks) {
            u64 at = samples_in(each.start - start, rate);
            samples.resize(at, 0); // a block cut short by a stop ends where the next begins
            u64 length = u64(audio_unit::block_samples) * rate / each.rate;
            for (u64 i = 0; i < length; i++)
                samples.push_back(linear(each.samples[i * each.rate / rate]));
        }
    }
    std::string wav = "RIFF";
    u32 data_bytes = samples.size() * 2;
    put_le(wav, 36 + data_bytes, 4);
    wav += "WAVEfmt ";
    put_le(wav, 16, 4);
    put_le(wav, 1, 2); // PCM
    put_le(wav, 1, 2); // mono
    put_le(wav, rate, 4);
    put_le(wav, rate * 2, 4);
    put_le(wav, 2, 2);
    put_le(wav, 16, 2);
    wav += "data";
    put_le(wav, data_bytes, 4);
    for (s16 sample : samples)
        put_le(wav, u16(sample), 2);
    write_file(path, wav);
}

} // namespace board
