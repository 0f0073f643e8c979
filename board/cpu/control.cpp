// Coprocessor 0: its registers, the TLB instructions, the power modes and the cache instruction.

#include <board/cpu/processor.h>

#include <bit>

namespace board {
namespace {

constexpr u32 probe_failed = 1u << 31;

// The bits that a write may change; `set_control` keeps the old value of the others. A write to
// Cause, for example, reaches only the two software interrupt lines.
constexpr u32 writable_bits(unsigned number)
{
    switch (number) {
    case cop0::index:
    case cop0::wired:
        return tlb::size - 1;
    case cop0::entry_lo0:
    case cop0::entry_lo1:
        return 0x0fffffff;
    case cop0::context:
        return 0xfe000000;
    case cop0::page_mask:
        return 0x0007f800;
    case cop0::entry_hi:
        return ~tlb_entry::smallest_pair_mask | tlb_entry::identifier_mask;
    case cop0::cause:
        return cause::software_lines;
    case cop0::config:
        return cache_mode_mask;
    case cop0::random:
    case cop0::bad_address:
    case cop0::processor_id:
        return 0;
    default:
        return ~0u;
    }
}

// `data` tells the sides apart: code 5 evicts a line of the data cache but fills one of the
// instruction cache. An empty result means that the operation has no effect.
std::optional<cache::operation> cache_operation(unsigned code, bool data)
{
    using enum cache::operation;
    switch (code) {
    case 0:
        return index_evict;
    case 2: // stores a tag; only the invalid one is modelled
        return index_discard;
    case 3:
        return data ? std::optional(create_dirty) : std::nullopt;
    case 4:
        return hit_discard;
    case 5:
        return data ? hit_evict : fill;
    case 6:
        return hit_write_back;
    default:
        return std::nullopt;
    }
}

} // namespace

bool processor::may_control()
{
    return !user_mode() || (control_[cop0::status] & status::cop0_usable) || raise_unusable(0);
}

// Count is stored as an offset from the instruction clock, so nothing has to tick. Writing 100
// after 1000 instructions stores 100 - 500; after 1200, reading gives 100 - 500 + 600 = 200.
u32 processor::control(unsigned number) const
{
    return control_[number] + (number == cop0::count ? u32(instructions_ / instructions_per_count) : 0);
}

void processor::set_control(unsigned number, u32 value)
{
    u32 writable = writable_bits(number);
    value = (control_[number] & ~writable) | (value & writable);
    switch (number) {
    case cop0::status:
        return set_status(value);
    case cop0::count:
        value -= instructions_ / instructions_per_count;
        break;
    case cop0::wired:
        // Restarts Random at the top, so that it is not left below the new Wired.
        control_[cop0::random] = tlb::size - 1;
        break;
    case cop0::entry_hi:
        // Shortcuts made under the old identifier must not outlive it. The loop relies on
        // `forget_shortcuts` to clear the entry's bit.
        if (u8(value) != u8(control_[number]))
            while (entries_with_shortcuts_)
                forget_shortcuts(std::countr_zero(entries_with_shortcuts_));
        break;
    }
    control_[number] = value;
}

// Status has to be changed through here, or `view_` would still point at the view of the old mode.
void processor::set_status(u32 value)
{
    control_[cop0::status] = value;
    view_ = &views_[status::is_user(value)];
}

bool processor::operate(u32 function)
{
    enum { tlbr = 1, tlbwi = 2, tlbwr = 6, tlbp = 8, eret = 0x18, standby = 0x21, suspend, hibernate };
    u32& random = control_[cop0::random];
    switch (function) {
    case tlbr:
        read_tlb();
        return true;
    case tlbwi:
        write_tlb(control_[cop0::index] % tlb::size);
        return true;
    case tlbwr:
        // Random steps with its use and not with the clock, so that a cost does not depend on when it began.
        write_tlb(random);
        // With Wired at 8, Random goes 10, 9, 8 and then back to the last entry, so the entries
        // below Wired are spared.
        random = random > control_[cop0::wired] ? random - 1 : tlb::size - 1;
        return true;
    case tlbp:
        probe_tlb();
        return true;
    case eret:
        return_from_exception();
        return false;
    case standby:
    case suspend:
        standing_by_ = true;
        return true;
    case hibernate:
        halt_ = halt::hibernating;
        return true;
    default:
        return raise_reserved();
    }
}

void processor::read_tlb()
{
    const tlb_entry& entry = tlb_.entries[control_[cop0::index] % tlb::size];
    control_[cop0::page_mask] = entry.mask;
    control_[cop0::entry_lo0] = entry.lo[0];
    control_[cop0::entry_lo1] = entry.lo[1];
    // Goes through `set_control`, as the entry may bring another identifier.
    set_control(cop0::entry_hi, entry.hi);
}

void processor::write_tlb(unsigned index)
{
    forget_shortcuts(index);
    u32 even = control_[cop0::entry_lo0];
    u32 odd = control_[cop0::entry_lo1];
    // An entry is global only if both halves say so; otherwise the bit is cleared in both.
    u32 kept = even & odd & tlb_entry::global ? ~0u : ~tlb_entry::global;
    u32 mask = control_[cop0::page_mask];
    tlb_.entries[index] = {mask, control_[cop0::entry_hi] & ~mask, {even & kept, odd & kept}};
}

void processor::probe_tlb()
{
    u32 wanted = control_[cop0::entry_hi];
    // The one register holds both the address and the identifier to look for. A miss keeps the old
    // index and sets bit 31.
    control_[cop0::index] = tlb_.find(wanted, wanted).value_or(control_[cop0::index] | probe_failed);
}

void processor::return_from_exception()
{
    u32 state = control_[cop0::status];
    // The error level goes first when both are set, and only its bit is cleared, so it takes a
    // second eret to leave the exception.
    bool from_error = state & status::error_level;
    jump(control_[from_error ? cop0::error_epc : cop0::epc]);
    set_status(state & ~(from_error ? status::error_level : status::exception_level));
}

bool processor::operate_cache(unsigned operation, u32 address)
{
    enum { instruction_side, data_side, index_load_tag = 1 };
    std::optional<translation> where = translate(address, 1, access::load);
    if (!where)
        return false;
    // Operation 0x15 is 10101 in binary: side 1, the data cache, and code 5, which is `hit_evict`
    // there.
    unsigned side = operation & 3;
    unsigned code = operation >> 2;
    if (code == index_load_tag)
        control_[cop0::tag_lo] = 0;
    if (data_cache_ && side <= data_side)
        if (std::optional<cache::operation> what = cache_operation(code, side == data_side))
            (side == data_side ? data_cache_ : instruction_cache_)->perform(*what, address, where->physical);
    return true;
}

} // namespace board
