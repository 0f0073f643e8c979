// The playback cases that the scenario and its guest share: every format, mono and stereo, at the four
// rates the unit plays.
#pragma once

// The sample formats' codes, as the dsp device numbers them.
namespace sample_format {
inline constexpr int mu_law = 0x1, a_law = 0x2, u8 = 0x8, s16_le = 0x10, s16_be = 0x20, s8 = 0x40,
                     u16_le = 0x80, u16_be = 0x100;
}

struct play_case {
    int format;
    int channels;
    int speed;
    unsigned samples; // per channel: two full blocks and a tail
};

inline constexpr play_case play_cases[] = {
    {sample_format::mu_law, 1, 8000, 2500},  {sample_format::mu_law, 2, 11025, 2500},
    {sample_format::a_law, 1, 22050, 2500},  {sample_format::a_law, 2, 44100, 2500},
    {sample_format::u8, 1, 8000, 2500},      {sample_format::u8, 2, 11025, 2500},
    {sample_format::s8, 1, 22050, 2500},     {sample_format::s8, 2, 44100, 2500},
    {sample_format::s16_le, 1, 8000, 2500},  {sample_format::s16_le, 2, 11025, 2500},
    {sample_format::s16_be, 1, 22050, 2500}, {sample_format::s16_be, 2, 44100, 2500},
    {sample_format::u16_le, 1, 8000, 2500},  {sample_format::u16_le, 2, 11025, 2500},
    {sample_format::u16_be, 1, 22050, 2500}, {sample_format::u16_be, 2, 44100, 2500},
};

inline constexpr unsigned sample_bytes(const play_case& each)
{
    bool wide = each.format & (sample_format::s16_le | sample_format::s16_be | sample_format::u16_le |
                               sample_format::u16_be);
    return (wide ? 2 : 1) * each.channels;
}
