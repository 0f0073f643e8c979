// The long way to memory: translation, the caches, the bus, and the making and dropping of shortcuts.
//
// No page that holds decoded instructions has a shortcut for stores, so every change to code passes here.

#include <board/cpu/interpreter.h>

#include <cstring>

namespace board {

// Gives the physical address, or raises the exception itself and returns nothing, so a caller only
// has to give up. The alignment test needs `size` to be a power of two: a word at 0x80001002
// leaves 2 & 3 = 2 and is refused.
std::optional<processor::translation> processor::translate(u32 address, unsigned size, access kind)
{
    if ((address & (size - 1)) || (address >= cached_segment && user_mode())) {
        control_[cop0::bad_address] = address;
        raise(kind == access::store ? exception::address_store : exception::address_load);
        return std::nullopt;
    }
    if (!is_unmapped(address))
        return translate_mapped(address, kind);
    bool cached =
        address < uncached_segment && (control_[cop0::config] & cache_mode_mask) != cache_mode_uncached;
    return translation{address & segment_mask, cached};
}

std::optional<processor::translation> processor::translate_mapped(u32 address, access kind)
{
    exception miss = kind == access::store ? exception::tlb_store : exception::tlb_load;
    std::optional<unsigned> index = tlb_.find(address, control_[cop0::entry_hi]);
    if (!index) {
        // Only an address that no entry matches asks for the refill vector. A matching entry whose
        // half is invalid, or not dirty on a store, asks for the general one.
        raise_tlb(miss, address, refill_vector);
        return std::nullopt;
    }
    const tlb_entry& entry = tlb_.entries[*index];
    u32 half = entry.half_for(address);
    bool valid = half & tlb_entry::valid;
    if (!valid || (kind == access::store && !(half & tlb_entry::dirty))) {
        raise_tlb(valid ? exception::tlb_modified : miss, address, general_vector);
        return std::nullopt;
    }
    // Set whether or not a shortcut follows, so a set bit means that there may be some, and a
    // clear bit lets `forget_shortcuts` skip the entry.
    entries_with_shortcuts_ |= 1u << *index;
    bool cached = (half >> tlb_entry::cache_mode_shift & cache_mode_mask) != cache_mode_uncached;
    // A shortcut spans `page_size` bytes, so a smaller TLB page must not get one: it would reach
    // past its own translation.
    return translation{entry.translate(address), cached, entry.page_bytes() >= page_size};
}

void processor::raise_tlb(exception code, u32 address, u32 vector)
{
    constexpr u32 context_page_bits = 0x01fffff0;
    u32 pair = address & ~tlb_entry::smallest_pair_mask;
    control_[cop0::bad_address] = address;
    // The pair lands in its field without a mask, since its low 11 bits are clear: 0x00403abc
    // gives the pair 0x00403800, and shifted by 7 that is 0x8070.
    control_[cop0::context] = (control_[cop0::context] & ~context_page_bits) | pair >> 7;
    control_[cop0::entry_hi] = pair | (control_[cop0::entry_hi] & tlb_entry::identifier_mask);
    raise(code, vector);
}

std::optional<u32> processor::read(u32 address, translation where, unsigned size, access kind)
{
    const u8* memory = bus_.memory_at(where.physical);
    if (!memory) {
        std::optional<u32> value = bus_.read(where.physical, size);
        if (!value)
            raise(kind == access::fetch ? exception::bus_fetch : exception::bus_data);
        return value;
    }
    // The constructor makes both caches or neither, so testing one is enough. With caches no
    // shortcut is made, because later accesses through it would go round the model.
    if (data_cache_) {
        cache& nearest = kind == access::fetch ? *instruction_cache_ : *data_cache_;
        if (where.cached && where.physical < bus_.ram().size())
            memory = nearest.reach(address, where.physical, false);
    } else if (kind == access::load && where.whole_page) {
        // Host address minus virtual address, in wrapping unsigned arithmetic: adding any virtual
        // address of the page gives its host address.
        view_->loads.add(address, uintptr_t(memory) - address);
    }
    // A narrow load leaves the bytes it does not fill at zero; extending a sign is up to the
    // caller.
    u32 value = 0;
    std::memcpy(&value, memory, size);
    return value;
}

std::optional<u32> processor::load(u32 address, unsigned size)
{
    std::optional<translation> where = translate(address, size, access::load);
    return where ? read(address, *where, size, access::load) : std::nullopt;
}

bool processor::store(u32 address, unsigned size, u32 value)
{
    std::optional<translation> where = translate(address, size, access::store);
    if (!where)
        return false;
    // The answer decides about the shortcut below. If a page that still holds code got one, later
    // stores would bypass this call and old instructions would go on running.
    bool holds_code = overwrite_code(where->physical);
    u8* memory = bus_.memory_at(where->physical);
    if (!memory)
        return bus_.write(where->physical, size, value) || raise(exception::bus_data);
    if (data_cache_) {
        if (where->cached && where->physical < bus_.ram().size())
            memory = data_cache_->reach(address, where->physical, true);
    } else if (where->whole_page && !holds_code) {
        view_->stores.add(address, uintptr_t(memory) - address);
    }
    std::memcpy(memory, &value, size);
    return true;
}

// The decoded page for the program counter, or null where only the careful way will do.
code_page* processor::find_code(translation where)
{
    u32 frame = where.physical / page_size;
    // A forbidden program counter is refused here so that `execute` falls through to the careful
    // way, which sets the halt.
    if (frame >= code_.size() || !where.whole_page || forbidden_.contains(pc_) ||
        !bus_.memory_at(where.physical))
        return nullptr;
    std::unique_ptr<code_page>& page = code_[frame];
    if (!page) {
        page = std::make_unique<code_page>();
        page->physical = frame * page_size;
        clear_code(*page);
    }
    view_->fetches.add(pc_, page.get());
    return page.get();
}

void processor::begin_using(code_page& page)
{
    page.in_use = true;
    page.stores = 0;
    uintptr_t memory = uintptr_t(&bus_.ram()[page.physical]);
    // One page of RAM can be mapped at several virtual addresses, so the slots are searched by
    // host address. Target plus page is where a slot's page starts in host memory.
    for (view& level : views_)
        level.stores.forget_if([=](const auto& slot) { return slot.target + slot.page == memory; });
}

// Forgets the instruction in a word that changes, and tells whether its page still holds others.
// A page that takes many stores has probably been put to another use, and is given up whole.
bool processor::overwrite_code(u32 physical)
{
    constexpr unsigned stores_tolerated = 256;
    u32 frame = physical / page_size;
    code_page* page = frame < code_.size() ? code_[frame].get() : nullptr;
    if (!page || !page->in_use)
        return false;
    if (clear_code(page->code[physical % page_size / 4]) || ++page->stores > stores_tolerated)
        clear_code(*page);
    return page->in_use;
}

// The entry must still hold its old mapping, since the addresses to forget are worked out from it.
// Call this before the entry is rewritten.
void processor::forget_shortcuts(unsigned tlb_index)
{
    if (!(entries_with_shortcuts_ & 1u << tlb_index))
        return;
    entries_with_shortcuts_ &= ~(1u << tlb_index);
    const tlb_entry& entry = tlb_.entries[tlb_index];
    for (u32 offset = 0; offset <= entry.pair_mask(); offset += page_size) {
        for (view& level : views_) {
            level.loads.forget(entry.first_address() + offset);
            level.stores.forget(entry.first_address() + offset);
            level.fetches.forget(entry.first_address() + offset);
        }
    }
}

void processor::forget_shortcuts()
{
    // `entries_with_shortcuts_` can stay as it is: a bit set in vain only costs a needless search
    // later.
    views_.fill({});
}

std::optional<u32> processor::physical_address(u32 address) const
{
    if (is_unmapped(address))
        return address & segment_mask;
    std::optional<unsigned> index = tlb_.find(address, control_[cop0::entry_hi]);
    if (!index || !(tlb_.entries[*index].half_for(address) & tlb_entry::valid))
        return std::nullopt;
    return tlb_.entries[*index].translate(address);
}

std::optional<u8> processor::peek_physical(u32 physical)
{
    // A dirty line holds bytes that RAM has not received yet, so it wins over RAM.
    const u8* newer = data_cache_ ? data_cache_->find_dirty(physical) : nullptr;
    const u8* memory = newer ? newer : bus_.memory_at(physical);
    return memory ? std::optional(*memory) : std::nullopt;
}

bool processor::poke_physical(u32 physical, u8 value)
{
    u8* memory = bus_.memory_at(physical);
    if (!memory)
        return false;
    overwrite_code(physical);
    *memory = value;
    if (data_cache_) {
        data_cache_->update(physical, value);
        instruction_cache_->update(physical, value);
    }
    return true;
}

} // namespace board
