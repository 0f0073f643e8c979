// Coprocessor 0: the registers that steer exceptions, the TLB and the caches.
#pragma once

#include <asm/irqflags.h>

template <unsigned Number>
struct cp0_register {
    static constexpr unsigned number = Number;

    static u32 read()
    {
        u32 value;
        asm volatile("mfc0 %0, $%1" : "=r"(value) : "i"(Number));
        return value;
    }

    static void write(u32 value) { asm volatile("mtc0 %0, $%1" : : "r"(value), "i"(Number) : "memory"); }
    static void change(u32 clear, u32 set) { write((read() & ~clear) | set); }
};

namespace cp0 {
using index = cp0_register<0>;
using entry_lo0 = cp0_register<2>;
using entry_lo1 = cp0_register<3>;
using r3081_config = cp0_register<3>;
using context = cp0_register<4>;
using page_mask = cp0_register<5>;
using wired = cp0_register<6>;
using bad_vaddr = cp0_register<8>;
using entry_hi = cp0_register<10>;
using status = cp0_register<12>;
using cause = cp0_register<13>;
using epc = cp0_register<14>;
using processor_id = cp0_register<15>;
using config = cp0_register<16>;
using tag_lo = cp0_register<28>;
using tag_hi = cp0_register<29>;
using error_epc = cp0_register<30>;
} // namespace cp0

inline constexpr u32 status_mode_bits = 0x1f; // interrupt enable, the two exception levels, privilege
inline constexpr u32 status_privilege = 0x18;
inline constexpr u32 status_wide_addresses = 0xc0; // of the kernel and the supervisor
inline constexpr u32 status_interrupt_mask = 0xff00;
inline constexpr u32 status_boot_vectors = 1u << 22;
inline constexpr u32 status_cop1_usable = 1u << 29;
inline constexpr u32 status_other_cops_usable = 7u << 29;

// Set in the kernel and clear in programs, which is how an entry knows whose stack it has.
inline constexpr u32 status_cop0_usable = 1u << 28;

inline constexpr u32 cause_code_field = 0x7c; // the code, times four
inline constexpr u32 cause_interrupt_vector = 1u << 23;

constexpr u32 bit_field(u32 word, unsigned lowest, unsigned width)
{
    return word >> lowest & ((1u << width) - 1);
}

// The implementation and the major revision, as far as errata go by them.
inline constexpr u32 processor_r4600_v1 = 0x2010;
inline constexpr u32 processor_r4600_v2 = 0x2020;

inline u32 processor_version()
{
    return cp0::processor_id::read() & 0xfff0;
}

[[noreturn]] inline void stop_processor()
{
    irq_disable();
    for (;;)
        compiler_barrier();
}
