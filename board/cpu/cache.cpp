/*
 * Keeps lines of RAM and moves bytes between them and `ram_`. `line_for` picks the one line that
 * an address may use, and `holds` tells whether it has the memory asked for; on a miss, `claim`
 * writes the old line back before renaming it.
 */
#include <board/cpu/cache.h>

#include <bit>
#include <cstring>

namespace board {

cache::cache(std::span<u8> ram, u32 size, u32 line_size)
    : ram_(ram), line_size_(line_size), line_shift_(std::countr_zero(line_size)), lines_(size / line_size)
{}

bool cache::holds(const line& held, u32 physical) const
{
    // With lines of 16 bytes, `-line_size_` is 0xfffffff0, so 0x1234 is compared as 0x1230.
    return held.valid && held.physical == (physical & -line_size_);
}

void cache::write_back(line& held)
{
    if (held.valid && held.dirty)
        std::memcpy(&ram_[held.physical], held.bytes.data(), line_size_);
    held.dirty = false;
}

// The line keeps its old bytes: the caller fills it, or has promised to.
void cache::claim(line& held, u32 physical)
{
    write_back(held);
    held.physical = physical & -line_size_;
    held.valid = true;
}

u8* cache::reach(u32 address, u32 physical, bool writing)
{
    line& held = line_for(address);
    if (!holds(held, physical)) {
        claim(held, physical);
        std::memcpy(held.bytes.data(), &ram_[held.physical], line_size_);
    }
    held.dirty |= writing;
    return &held.bytes[physical - held.physical];
}

const u8* cache::find_dirty(u32 physical)
{
    // The index may use address bits above the page offset, so the same byte can sit in several
    // lines; each is tried.
    for (u32 alias = 0; alias < aliases(); alias++)
        if (line& held = line_for(physical + alias * page_size); held.dirty && holds(held, physical))
            return &held.bytes[physical - held.physical];
    return nullptr;
}

void cache::update(u32 physical, u8 value)
{
    for (u32 alias = 0; alias < aliases(); alias++)
        if (line& held = line_for(physical + alias * page_size); holds(held, physical))
            held.bytes[physical - held.physical] = value;
}

void cache::perform(operation what, u32 address, u32 physical)
{
    using enum operation;
    line& held = line_for(address);
    bool by_index = what == index_evict || what == index_discard;
    if (!by_index && physical >= ram_.size())
        return;

    if (what == create_dirty) {
        if (!holds(held, physical))
            claim(held, physical);
        held.dirty = true;
    } else if (what == fill) {
        // Invalid first, so that `reach` must fetch from RAM; a dirty line is not written back.
        held.valid = false;
        reach(address, physical, false);
    } else if (by_index || holds(held, physical)) {
        // The two discards drop dirty bytes, and `hit_write_back` alone leaves the line valid.
        if (what != index_discard && what != hit_discard)
            write_back(held);
        if (what != hit_write_back)
            held.valid = held.dirty = false;
    }
}

} // namespace board
