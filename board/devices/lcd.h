// The VRC4171 LCD controller and its panel: 320 by 240 pixels of 4 bits, the left one in the high nibble.
#pragma once

#include <board/bus.h>

#include <array>

namespace board {

class lcd : public register_unit {
public:
    static constexpr unsigned width = 320;
    static constexpr unsigned height = 240;
    static constexpr u8 black = 63;

    explicit lcd(bus& memory);

    // The value in video memory, and the level from 0 (white) to `black` that the palette makes of it.
    u8 pixel(unsigned x, unsigned y) const;
    u8 level(u8 pixel) const { return palette_[pixel]; }

    // What the panel shows, row by row, from 0 (black) to 255 (white).
    std::vector<u8> picture() const;

private:
    u16 read_register(u32 offset) override { return registers_[offset / 2]; }
    void write_register(u32 offset, u16 value) override;

    std::vector<u8> video_memory_;
    std::array<u16, 64> registers_{};
    std::array<u8, 16> palette_{};
};

} // namespace board
