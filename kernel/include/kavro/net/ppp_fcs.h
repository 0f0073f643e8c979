// The 16-bit frame check sequence of HDLC-like framing: x^16 + x^12 + x^5 + 1, bits taken low first.
//
// A frame's check starts from `ppp_initial_fcs`; the sender appends the complement, low byte first, and
// the check over a frame with its sequence then comes to `ppp_good_fcs`.
#pragma once

#include <kavro/lib/span.h>
#include <kavro/lib/types.h>

inline constexpr u16 ppp_initial_fcs = 0xFFFF;
inline constexpr u16 ppp_good_fcs = 0xF0B8;

extern const u16 ppp_crc16_table[256];

inline u16 ppp_fcs_byte(u16 fcs, u8 c)
{
    return u16(fcs >> 8 ^ ppp_crc16_table[(fcs ^ c) & 0xFF]);
}

inline u16 ppp_fcs(u16 fcs, const u8* bytes, size_t count)
{
    while (count--)
        fcs = ppp_fcs_byte(fcs, *bytes++);
    return fcs;
}
