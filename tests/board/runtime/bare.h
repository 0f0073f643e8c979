// What bare-metal programs share: the processor's registers, the exception frame, the serial line, and
// the running of code that is expected to raise an exception.
//
// A program is `int main()`; it runs in kernel mode with interrupts off and the TLB as the loader left it,
// and reports with <support/check.h>. Its result goes to the scenario as the status of checks_done.
#pragma once

#include <support/check.h>

using u8 = unsigned char;
using u16 = unsigned short;
using u32 = unsigned int;
using u64 = unsigned long long;
using s32 = int;
using s64 = long long;

namespace cp0 {
enum : unsigned {
    index = 0,
    random = 1,
    entry_lo0 = 2,
    entry_lo1 = 3,
    context = 4,
    page_mask = 5,
    wired = 6,
    bad_vaddr = 8,
    count = 9,
    entry_hi = 10,
    compare = 11,
    status = 12,
    cause = 13,
    epc = 14,
    prid = 15,
    config = 16,
};
}

#define READ_CP0(number)                                                                                     \
    ({                                                                                                       \
        u32 value_;                                                                                          \
        asm volatile("mfc0 %0, $%1" : "=r"(value_) : "i"(number));                                           \
        value_;                                                                                              \
    })
#define WRITE_CP0(number, value)                                                                             \
    asm volatile("mtc0 %0, $%1; nop; nop" : : "r"(u32(value)), "i"(number) : "memory")

namespace status {
enum : u32 { ie = 1, exl = 2, user = 0x10, bev = 1 << 22, cu0 = 1 << 28, cu1 = 1 << 29 };
}
namespace cause {
enum : u32 { bd = 1u << 31, code_shift = 2, code_mask = 31 << 2, ce_shift = 28 };
}

// The exception codes.
enum class code : u32 {
    interrupt = 0,
    tlb_modified = 1,
    tlb_load = 2,
    tlb_store = 3,
    address_load = 4,
    address_store = 5,
    bus_fetch = 6,
    bus_data = 7,
    syscall = 8,
    breakpoint = 9,
    reserved = 10,
    unusable = 11,
    overflow = 12,
    trap = 13,
};

// As start.S saves it.
struct exception_frame {
    u32 regs[32];
    u32 hi, lo, status, cause, epc, bad_vaddr, vector, unused;
};
static_assert(sizeof(exception_frame) == 160);

// What the latest exception left, and how many there have been.
struct exception_record {
    u32 count;
    u32 vector; // 0x000 for a TLB refill, 0x180 for the others
    u32 status;
    u32 cause;
    u32 epc;
    u32 bad_vaddr;

    code reason() const volatile { return code((cause & cause::code_mask) >> cause::code_shift); }
    bool in_delay_slot() const volatile { return cause & cause::bd; }
};
extern volatile exception_record last_exception;

// An exception that is not an interrupt resumes here, once, when it is set; else the program stops with a
// failed check.
extern volatile u32 resume_address;

// Called for every interrupt, with the frame; it must quiet the source.
extern void (*on_interrupt)(exception_frame& frame);

// Sees every exception before the runtime does; returns true if it has dealt with it, and set the frame's
// EPC where to go on.
extern bool (*on_exception)(exception_frame& frame);

// Writes to the serial line, polled, at its power-on rate; returns when the line is idle.
void serial_write(const char* text);

// The on-chip registers that several programs use: the interrupt control unit's, the GIU's and the RTC
// unit's elapsed-time counter, whose three halves start at `elapsed_low`.
inline constexpr u32 icu_level1_status = 0x0b000080, icu_level1_mask = 0x0b00008c,
                     icu_low_pins_mask = 0x0b000094;
inline constexpr u32 giu_status = 0x0b000108, giu_enable = 0x0b00010c;
inline constexpr u32 elapsed_low = 0x0b0000c0;
inline constexpr u16 giu_cascade = 1 << 8; // of level 1

// The processor's interrupt lines, as bits of the Status and Cause masks.
inline constexpr u32 shared_line = 1 << 2; // IP2: the interrupt control unit
inline constexpr u32 tick_line = 1 << 3;   // IP3: the RTC unit's tick

// Uncached access to a physical address.
template <typename T>
inline volatile T& physical(u32 address)
{
    return *reinterpret_cast<volatile T*>(0xa0000000u | address);
}

inline void enable_interrupts(u32 mask)
{
    WRITE_CP0(cp0::status, (READ_CP0(cp0::status) & ~0xff00u) | mask << 8 | status::ie);
}

inline void disable_interrupts()
{
    WRITE_CP0(cp0::status, READ_CP0(cp0::status) & ~(0xff00u | status::ie));
}

// What the loader passed: its own name first, then the scenario's boot options.
extern "C" int boot_argument_count;
extern "C" char** boot_arguments;
bool has_boot_option(const char* word);

// Runs user code at `pc`, a mapped address, until its first exception, which is in `last_exception`.
extern "C" void enter_user(u32 pc);

// The TLB, with 4 KB pages unless said otherwise.
namespace tlb {
inline constexpr unsigned size = 32;
inline constexpr u32 page_mask_4k = 0x1800;
inline constexpr u32 probe_failed = 1u << 31;
enum : u32 { global = 1, valid = 2, dirty = 4, uncached = 2 << 3, cached = 3 << 3 };

struct entry {
    u32 hi;
    u32 lo0;
    u32 lo1;
    u32 mask = page_mask_4k;
};

// The frame number counts 1 KB units from bit 6.
constexpr u32 lo(u32 physical, u32 flags)
{
    return (physical >> 10) << 6 | flags;
}

void write(unsigned index, const entry& written);
void write_random(const entry& written);
entry read(unsigned index);
u32 probe(u32 entry_hi); // the Index register afterwards
void clear();            // every entry to the unmapped 0x80000000, and ASID 0
} // namespace tlb

// The physical address of a program address in the cached or uncached segment.
inline u32 physical_of(const void* address)
{
    return reinterpret_cast<u32>(address) & 0x1fffffff;
}
