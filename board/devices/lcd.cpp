/*
 * Stores video memory and registers as they are written and works out greys on request, so a
 * picture reflects memory and palette at the moment of the call.
 */
#include <board/devices/lcd.h>

namespace board {
namespace {

constexpr u32 video_memory_base = 0x0a000000;
constexpr u32 registers_base = 0x0a800000;
constexpr u32 video_memory_size = 256 * KB;
enum : u32 { palette_index = 0x40, palette_data = 0x42 };

} // namespace

lcd::lcd(bus& memory) : register_unit(registers_base), video_memory_(video_memory_size)
{
    memory.attach(video_memory_base, video_memory_);
    memory.attach(registers_base, sizeof registers_, *this);
}

void lcd::write_register(u32 offset, u16 value)
{
    registers_[offset / 2] = value;
    // The index does not advance by itself; it has to be written before each different entry.
    if (offset == palette_data)
        palette_[read_register(palette_index) % palette_.size()] = value & black;
}

u8 lcd::pixel(unsigned x, unsigned y) const
{
    // Pixel (3, 1) is number 323, the low nibble of byte 161.
    u8 pair = video_memory_[(y * width + x) / 2];
    return x % 2 ? pair & 15 : pair >> 4;
}

std::vector<u8> lcd::picture() const
{
    std::vector<u8> greys;
    greys.reserve(width * height);
    // Level 21 gives 42 * 255 / 63 = 170.
    for (unsigned y = 0; y < height; y++)
        for (unsigned x = 0; x < width; x++)
            greys.push_back((black - level(pixel(x, y))) * 255 / black);
    return greys;
}

} // namespace board
