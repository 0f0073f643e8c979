/*
 * Routes each physical access to whatever answers it: the faulty range is tested first, then RAM,
 * then attached memory, and a unit last. Units made of 16-bit registers have their byte and word
 * accesses turned into register calls here. The lookup remembers its last hit, so even a read
 * changes the bus's state.
 */
#include <board/bus.h>

#include <cstring>
#include <stdexcept>

namespace board {

u32 register_unit::read(u32 address, unsigned size)
{
    u32 offset = address - base_;
    u32 low = read_register(offset & ~1u);
    if (size == 1)
        return u8(low >> (offset & 1) * 8);
    return size == 2 ? low : low | u32(read_register(offset + 2)) << 16;
}

void register_unit::write(u32 address, unsigned size, u32 value)
{
    u32 offset = address - base_;
    if (size == 1) {
        unsigned shift = (offset & 1) * 8;
        // A byte write reads the register first and puts its other half back, so the unit sees a
        // read as well. At offset 5 the shift is 8, and register 4 keeps its low byte.
        value = (read_register(offset & ~1u) & ~(0xffu << shift)) | u8(value) << shift;
    }
    write_register(offset & ~1u, value);
    if (size == 4)
        write_register(offset + 2, value >> 16);
}

void bus::attach(u32 base, u32 length, device& unit)
{
    address_range range{base, base + length};
    for (const attachment& other : attached_)
        if (other.range.overlaps(range))
            throw std::logic_error(format("two devices at %08x", base));
    attached_.push_back({range, &unit, nullptr});
}

void bus::attach(u32 base, std::span<u8> memory)
{
    attached_.push_back({{base, base + u32(memory.size())}, nullptr, memory.data()});
}

const bus::attachment* bus::find(u32 address)
{
    // The search starts at the last hit and goes round once. A miss leaves last_found_ where it
    // began, and an empty list is never indexed.
    for (size_t tried = 0; tried < attached_.size(); tried++) {
        if (attached_[last_found_].range.contains(address))
            return &attached_[last_found_];
        if (++last_found_ == attached_.size())
            last_found_ = 0;
    }
    return nullptr;
}

u8* bus::backing(u32 address)
{
    if (address < ram_.size())
        return &ram_[address];
    const attachment* found = find(address);
    return found && found->memory ? found->memory + (address - found->range.begin) : nullptr;
}

u8* bus::memory_at(u32 address)
{
    u32 page = address & ~page_mask;
    return faulty_.overlaps({page, page + page_size}) ? nullptr : backing(address);
}

std::optional<u32> bus::read(u32 address, unsigned size)
{
    if (faulty_.contains(address))
        return std::nullopt;
    u32 value = ~0u;
    if (const u8* memory = backing(address))
        std::memcpy(&value, memory, size);
    else if (const attachment* found = find(address))
        value = found->unit->read(address, size);
    // The shift binds before the mask: size 1 gives 0xff, size 4 shifts by 0 and keeps everything.
    // An unanswered byte therefore reads as 0xff.
    return value & ~0u >> (32 - 8 * size);
}

bool bus::write(u32 address, unsigned size, u32 value)
{
    if (faulty_.contains(address))
        return false;
    if (u8* memory = backing(address))
        std::memcpy(memory, &value, size);
    else if (const attachment* found = find(address))
        found->unit->write(address, size, value & ~0u >> (32 - 8 * size));
    return true;
}

} // namespace board
