#include <board/devices/ata_drive.h>

#include <algorithm>

namespace board {
namespace {

namespace word {
enum : unsigned {
    configuration = 0,
    cylinders = 1,
    heads = 3,
    sectors = 6,
    serial_number = 10,
    buffer_sectors = 21,
    firmware = 23,
    model = 27,
    most_multiple = 47,
    capabilities = 49,
    pio_mode = 51,
    validity = 53,
    current_cylinders = 54,
    current_heads = 55,
    current_sectors = 56,
    current_capacity = 57,
    current_multiple = 59,
    lba_capacity = 60,
};
// The lengths of the texts, two letters a word.
enum : unsigned { serial_number_words = 10, firmware_words = 4, model_words = 20 };
} // namespace word

constexpr u16 lba_capable = 1 << 9;
constexpr u16 multiple_valid = 1 << 8;
constexpr u16 multiple_marker = 0x8000; // in the word of the most sectors a block
constexpr u16 buffer_sectors = 16;      // also the most sectors a block of the multiple commands
constexpr u16 pio_mode_2 = 2 << 8;

// What the translated geometries may reach: the cylinders a boot loader can address, and the most that
// IDENTIFY can show.
constexpr u32 loader_cylinders = 1024;
constexpr u32 most_cylinders = 16383;
constexpr u32 most_heads = 16;
constexpr u32 most_sectors = 63;

// The smallest cylinders that keep to a boot loader's reach, so that few sectors lie beyond the last.
drive_geometry geometry_for(u32 total)
{
    for (auto [heads, sectors] : {std::pair{1u, 1u}, {2u, 16u}, {4u, 32u}, {8u, 32u}, {16u, 32u}})
        if (total / (heads * sectors) <= loader_cylinders)
            return {total / (heads * sectors), heads, sectors};
    return {std::min(total / (most_heads * most_sectors), most_cylinders), most_heads, most_sectors};
}

void set_pair(std::array<u16, identity_words>& words, unsigned first, u32 value)
{
    words[first] = value;
    words[first + 1] = value >> 16;
}

} // namespace

ata_drive::ata_drive(std::span<u8> sectors, model kind) : sectors(sectors), kind_(kind)
{
    // The first word of IDENTIFY: a CompactFlash card's own value, a fixed disk, and a removable ATAPI
    // CD-ROM drive with 12-byte packets.
    struct {
        u16 configuration;
        const char* name;
    } constexpr models[] = {
        {0x848a, "Kavro CompactFlash"}, {0x0040, "Kavro Hard Disk"}, {0x8580, "Kavro CD-ROM"}};

    identity[word::configuration] = models[int(kind)].configuration;
    set_model_name(models[int(kind)].name);
    set_text(word::serial_number, word::serial_number_words, "KV0001");
    set_text(word::firmware, word::firmware_words, "1.0");
    identity[word::buffer_sectors] = buffer_sectors;
    identity[word::most_multiple] = multiple_marker | buffer_sectors;
    identity[word::capabilities] = lba_capable;
    identity[word::pio_mode] = pio_mode_2;
    identity[word::validity] = 1;
    set_pair(identity, word::lba_capacity, sector_count());
    set_geometry(geometry_for(sector_count()));
}

void ata_drive::set_text(unsigned first_word, unsigned words, std::string_view text)
{
    auto letter = [&](size_t at) { return u8(at < text.size() ? text[at] : ' '); };
    for (unsigned i = 0; i < words; i++)
        identity[first_word + i] = letter(2 * i) << 8 | letter(2 * i + 1);
}

void ata_drive::set_model_name(std::string_view name)
{
    set_text(word::model, word::model_words, name);
}

void ata_drive::set_geometry(drive_geometry physical)
{
    identity[word::cylinders] = physical.cylinders;
    identity[word::heads] = physical.heads;
    identity[word::sectors] = physical.sectors;
    translation = physical;
}

void ata_drive::disable_lba()
{
    identity[word::capabilities] &= ~lba_capable;
    set_pair(identity, word::lba_capacity, 0);
}

bool ata_drive::has_lba() const
{
    return identity[word::capabilities] & lba_capable;
}

u32 ata_drive::most_sectors_per_block() const
{
    return u8(identity[word::most_multiple]);
}

std::array<u16, identity_words> ata_drive::current_identity() const
{
    std::array<u16, identity_words> words = identity;
    words[word::current_cylinders] = translation.cylinders;
    words[word::current_heads] = translation.heads;
    words[word::current_sectors] = translation.sectors;
    set_pair(words, word::current_capacity, translation.cylinders * translation.heads * translation.sectors);
    words[word::current_multiple] = multiple_valid | sectors_per_block;
    return words;
}

std::optional<drive_fault> ata_drive::take_fault(drive_fault::kind what, u16 command, u32 sector, u32 count)
{
    for (drive_fault& fault : faults) {
        if (fault.what != what || fault.times == 0 || fault.command.value_or(command) != command ||
            (fault.sector && *fault.sector - sector >= count))
            continue;
        if (fault.times != drive_fault::always)
            fault.times--;
        return fault;
    }
    return std::nullopt;
}

} // namespace board
