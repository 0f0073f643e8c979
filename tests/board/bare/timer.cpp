// The RTC unit's tick timer and its interrupt: its period in crystal counts, standby that sleeps until it,
// and interrupts taken in and out of delay slots.
#include "bare.h"

namespace {

constexpr u32 tick_period_low = 0x0b0000d0, tick_period_high = 0x0b0000d2, tick_count_low = 0x0b0000d4,
              rtc_status = 0x0b0001de;
constexpr u16 tick_cause = 2, tick_mask_bit = 1 << 2;

u64 elapsed()
{
    for (;;) {
        u64 low = physical<u16>(elapsed_low), middle = physical<u16>(elapsed_low + 2),
            high = physical<u16>(elapsed_low + 4);
        if (physical<u16>(elapsed_low) == low)
            return high << 32 | middle << 16 | low;
    }
}

void standby()
{
    asm volatile(".word 0x42000021; nop; nop; nop" ::: "memory"); // the assembler does not know it
}

volatile unsigned ticks;
volatile u64 tick_times[12];
volatile unsigned in_slot, out_of_slot, odd_places;

void on_tick(exception_frame& frame)
{
    CHECK_EQ(frame.cause & 0xff00, tick_line << 8);
    CHECK_EQ(physical<u16>(rtc_status) & tick_cause, tick_cause);
    physical<u16>(rtc_status) = tick_cause;
    CHECK_EQ(physical<u16>(rtc_status) & tick_cause, 0);
    if (ticks < 12)
        tick_times[ticks] = elapsed();
    ticks = ticks + 1;
    if (frame.cause & cause::bd) {
        in_slot = in_slot + 1;
        // EPC is the branch, which runs again with its slot.
        if (*reinterpret_cast<u32*>(frame.epc) >> 26 != 5) // bne
            odd_places = odd_places + 1;
    } else {
        out_of_slot = out_of_slot + 1;
    }
}

void start_ticks(u32 period)
{
    physical<u16>(tick_period_high) = period >> 16;
    physical<u16>(tick_period_low) = period;
    physical<u16>(icu_level1_mask) = tick_mask_bit;
    on_interrupt = on_tick;
    ticks = 0;
    enable_interrupts(tick_line);
}

void stop_ticks()
{
    disable_interrupts();
    physical<u16>(tick_period_low) = 0;
    physical<u16>(tick_period_high) = 0;
    physical<u16>(rtc_status) = tick_cause;
}

void check_period_and_standby()
{
    constexpr u32 period = 328; // the kernel's tick: 10 ms
    u32 count_before = READ_CP0(cp0::count);
    start_ticks(period);
    CHECK_GE(physical<u16>(tick_count_low), period - 1);
    while (ticks < 12)
        standby();
    stop_ticks();
    bool even = true;
    for (unsigned n = 1; n < 12; n++)
        even &= tick_times[n] - tick_times[n - 1] == period;
    CHECK(even);
    // 110 ms passed; the processor slept through nearly all of them.
    u32 executed = (READ_CP0(cp0::count) - count_before) * 2;
    CHECK_LT(executed, 20000u);
    CHECK_GE(elapsed() - tick_times[0], 11 * period);
}

void check_interrupts_in_delay_slots()
{
    constexpr unsigned wanted = 200;
    in_slot = 0;
    out_of_slot = 0;
    odd_places = 0;
    start_ticks(3);
    u32 iterations, slots, seen;
    asm volatile(".set push\n .set noreorder\n li %0, 0\n li %1, 0\n"
                 "1: lw %2, 0(%3)\n addiu %0, %0, 1\n bne %2, %4, 1b\n addiu %1, %1, 1\n .set pop"
                 : "=&r"(iterations), "=&r"(slots), "=&r"(seen)
                 : "r"(&ticks), "r"(wanted)
                 : "memory");
    stop_ticks();
    CHECK_EQ(slots, iterations); // every slot ran once for its branch
    CHECK_GT(in_slot, 10u);
    CHECK_GT(out_of_slot, 10u);
    CHECK_EQ(odd_places, 0u);

    // Interrupts between two computations that run as one step still see each run once.
    start_ticks(3);
    u32 first, then;
    asm volatile(".set push\n .set noreorder\n li %0, 0\n li %1, 0\n"
                 "1: lw %2, 0(%3)\n addiu %0, %0, 1\n addiu %1, %1, 1\n bne %2, %4, 1b\n nop\n .set pop"
                 : "=&r"(first), "=&r"(then), "=&r"(seen)
                 : "r"(&ticks), "r"(wanted)
                 : "memory");
    stop_ticks();
    CHECK_EQ(first, then);
}

// Interrupts stay pending while masked and are taken once unmasked; a quiet source lowers its line.
void check_masking()
{
    physical<u16>(tick_period_low) = 2;
    physical<u16>(icu_level1_mask) = tick_mask_bit;
    while (!(physical<u16>(rtc_status) & tick_cause))
        ;
    CHECK_EQ(READ_CP0(cp0::cause) & (tick_line << 8), tick_line << 8);
    physical<u16>(icu_level1_mask) = 0;
    CHECK_EQ(READ_CP0(cp0::cause) & (tick_line << 8), 0u);
    physical<u16>(icu_level1_mask) = tick_mask_bit;
    CHECK_EQ(READ_CP0(cp0::cause) & (tick_line << 8), tick_line << 8);
    stop_ticks();
    CHECK_EQ(READ_CP0(cp0::cause) & 0xff00, 0u);
}

} // namespace

int main()
{
    check_period_and_standby();
    check_interrupts_in_delay_slots();
    check_masking();
    return 0;
}
