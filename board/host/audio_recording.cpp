#include <board/host/audio_recording.h>

namespace board {
namespace {

void put_le(std::string& out, u32 value, unsigned bytes)
{
    for (unsigned i = 0; i < bytes; i++)
        out.push_back(char(value >> 8 * i));
}

// The header of a WAV file of 16-bit mono PCM: the RIFF chunk, its format chunk and the data chunk's head.
constexpr u32 riff_bytes_before_data = 36;
constexpr u32 format_chunk_bytes = 16;
constexpr u16 pcm_format = 1;
constexpr u16 mono = 1;
constexpr u16 sample_bytes = sizeof(s16);

u64 samples_in(duration span, u32 rate)
{
    return u64(span.count()) * rate / std::nano::den;
}

} // namespace

void save_audio(const audio_unit& speaker, const fs::path& path)
{
    const std::vector<audio_unit::block>& blocks = speaker.played();
    u32 rate = blocks.empty() ? audio_unit::slowest_rate : blocks.front().rate;
    std::vector<s16> samples;
    if (!blocks.empty()) {
        duration start = blocks.front().start;
        for (const audio_unit::block& each : blocks) {
            u64 at = samples_in(each.start - start, rate);
            samples.resize(at, 0); // a block cut short by a stop ends where the next begins
            u64 length = u64(audio_unit::block_samples) * rate / each.rate;
            for (u64 i = 0; i < length; i++)
                samples.push_back(audio_unit::linear(each.samples[i * each.rate / rate]));
        }
    }
    std::string wav = "RIFF";
    u32 data_bytes = samples.size() * sample_bytes;
    put_le(wav, riff_bytes_before_data + data_bytes, 4);
    wav += "WAVEfmt ";
    put_le(wav, format_chunk_bytes, 4);
    put_le(wav, pcm_format, 2);
    put_le(wav, mono, 2);
    put_le(wav, rate, 4);
    put_le(wav, rate * sample_bytes, 4); // bytes a second
    put_le(wav, sample_bytes, 2);        // bytes a frame
    put_le(wav, 8 * sample_bytes, 2);    // bits a sample
    wav += "data";
    put_le(wav, data_bytes, 4);
    for (s16 sample : samples)
        put_le(wav, u16(sample), 2);
    write_file(path, wav);
}

} // namespace board
