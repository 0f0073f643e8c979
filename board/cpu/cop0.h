// The registers of coprocessor 0 and the meaning of their bits.
#pragma once

#include <board/types.h>

namespace board {

namespace cop0 {
enum : unsigned {
    index = 0,
    random = 1,
    entry_lo0 = 2,
    entry_lo1 = 3,
    context = 4,
    page_mask = 5,
    wired = 6,
    bad_address = 8,
    count = 9,
    entry_hi = 10,
    status = 12,
    cause = 13,
    epc = 14,
    processor_id = 15,
    config = 16,
    tag_lo = 28,
    error_epc = 30,
};
}

namespace status {
inline constexpr u32 interrupts_on = 1 << 0;
inline constexpr u32 exception_level = 1 << 1;
inline constexpr u32 error_level = 1 << 2;
inline constexpr u32 privilege = 3 << 3;
inline constexpr u32 boot_vectors = 1 << 22;
inline constexpr u32 cop0_usable = 1 << 28;

constexpr bool is_user(u32 value)
{
    return (value & privilege) && !(value & (exception_level | error_level));
}

constexpr bool takes_interrupts(u32 value)
{
    return (value & (interrupts_on | exception_level | error_level)) == interrupts_on;
}
} // namespace status

namespace cause {
inline constexpr u32 code_shift = 2;
inline constexpr u32 code = 31 << code_shift;
inline constexpr u32 lines_shift = 8;
inline constexpr u32 lines = 0xff << lines_shift; // Status masks them with the same bits
inline constexpr u32 software_lines = 3 << lines_shift;
inline constexpr u32 coprocessor_shift = 28;
inline constexpr u32 coprocessor = 3 << coprocessor_shift;
inline constexpr u32 delay_slot = 1u << 31;
} // namespace cause

enum class exception : u8 {
    interrupt = 0,
    tlb_modified = 1,
    tlb_load = 2,
    tlb_store = 3,
    address_load = 4,
    address_store = 5,
    bus_fetch = 6,
    bus_data = 7,
    system_call = 8,
    breakpoint = 9,
    reserved_instruction = 10,
    coprocessor_unusable = 11,
    overflow = 12,
    trap = 13,
};

// Config's fields for the primary caches: 1 KB shifted by a 3-bit size field, and lines of 16 bytes, or
// 32 with the line bit set.
namespace config {
inline constexpr unsigned instruction_size_shift = 9;
inline constexpr unsigned data_size_shift = 6;
inline constexpr unsigned instruction_line_bit = 5;
inline constexpr unsigned data_line_bit = 4;
inline constexpr u32 size_field = 7;
inline constexpr u32 shortest_line = 16;
} // namespace config

// Count advances once every this many instructions.
inline constexpr u64 instructions_per_count = 2;

// In Config, for the cached segment, and in each half of a TLB entry.
inline constexpr u32 cache_mode_mask = 7;
inline constexpr u32 cache_mode_uncached = 2;

} // namespace board
