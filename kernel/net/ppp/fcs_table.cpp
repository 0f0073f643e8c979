// The frame check sequence's table, worked out by the compiler from the polynomial.

#include <kavro/net/ppp_fcs.h>

namespace {

// The polynomial with its bits reversed, since the lowest bit of each byte goes first.
constexpr u16 reversed_polynomial = 0x8408;

struct fcs_table {
    u16 entries[256];
};

constexpr fcs_table make_table()
{
    fcs_table table = {};
    for (unsigned byte = 0; byte < 256; byte++) {
        unsigned value = byte;
        for (int bit = 0; bit < 8; bit++)
            value = value & 1 ? value >> 1 ^ reversed_polynomial : value >> 1;
        table.entries[byte] = u16(value);
    }
    return table;
}

constexpr fcs_table table = make_table();
static_assert(table.entries[1] == 0x1189 && table.entries[255] == 0x0F78);

} // namespace

constinit const u16 ppp_crc16_table[256] = {
#define ROW(n)                                                                                               \
    table.entries[(n)], table.entries[(n) + 1], table.entries[(n) + 2], table.entries[(n) + 3],              \
        table.entries[(n) + 4], table.entries[(n) + 5], table.entries[(n) + 6], table.entries[(n) + 7]
    ROW(0),   ROW(8),   ROW(16),  ROW(24),  ROW(32),  ROW(40),  ROW(48),  ROW(56),
    ROW(64),  ROW(72),  ROW(80),  ROW(88),  ROW(96),  ROW(104), ROW(112), ROW(120),
    ROW(128), ROW(136), ROW(144), ROW(152), ROW(160), ROW(168), ROW(176), ROW(184),
    ROW(192), ROW(200), ROW(208), ROW(216), ROW(224), ROW(232), ROW(240), ROW(248),
#undef ROW
};
