// The RTC unit as the kernel's clock: its interval counter gives the tick, and its elapsed-time counter
// the time of day at start-up.
//
// The counters run on their own crystal, so a read is believed only when the next one agrees.
#include <asm/irq.h>
#include <asm/time.h>
#include <asm/vr41xx.h>
#include <kavro/core/time.h>

u32 rtc_epoch_base;

namespace {

constexpr int timer_irq = 3;
constexpr s32 counts_per_tick = 328;
constexpr u32 write_back_seconds = 660;

u32 last_rtc_update;

u16 read_steady(register16 counter)
{
    for (;;) {
        u16 value = counter.read();
        if (counter.read() == value)
            return value;
    }
}

void vr41xx_timer_interrupt(int, void*, exception_frame& interrupted)
{
    rtc::interrupt_status.write(rtc::long1_interrupt);
    timer_tick(interrupted);

    u32 now = xtime.tv_sec;
    if (!(clock_status & STA_UNSYNC) && now > last_rtc_update + write_back_seconds) {
        vr41xx_rtc_write_seconds(now, rtc::elapsed_time);
        last_rtc_update = now;
    }
}

constinit irqaction timer_irq_action = {
    .handler = vr41xx_timer_interrupt, .flags = irq_flag::fast, .name = "timer"};

} // namespace

// The low register is read first; if it has wrapped by the time the others are read, their carry may be in
// them, so the reading starts again. Asking only that it not wrap, rather than that it not change, lets a
// slow processor finish: the low register moves every 30 microseconds but wraps every 2 seconds.
u32 vr41xx_rtc_read_seconds(register16 counter)
{
    u64 counts;
    do {
        counts = 0;
        for (unsigned i = 0; i < 3; i++)
            counts |= u64{read_steady(counter + i)} << 16 * i;
    } while (read_steady(counter) < static_cast<u16>(counts));
    return counts / rtc::counts_per_second + rtc_epoch_base;
}

// The half-written value may match the alarm. What that raises is cleared; what was pending stays.
void vr41xx_rtc_write_seconds(u32 seconds, register16 counter)
{
    constexpr u16 other_interrupts = rtc::alarm_interrupt | rtc::long2_interrupt;
    irq_guard guard;
    u64 counts = u64{seconds - rtc_epoch_base} * rtc::counts_per_second;
    u16 pending = rtc::interrupt_status.read();
    for (unsigned i = 0; i < 3; i++)
        (counter + i).write(counts >> 16 * i);
    rtc::interrupt_status.write(other_interrupts & ~pending);
}

// The count runs down to 1, where it interrupts. At 2 the interrupt may have come since the count was read.
long vr41xx_tick_offset()
{
    s32 count = read_steady(rtc::long1_count);
    long offset =
        count == 1 ? 0 : (counts_per_tick + 1 - count) * usec_per_second / s32{rtc::counts_per_second};
    bool tick_pending = rtc::interrupt_status.read() & rtc::long1_interrupt;
    return tick_pending && lost_ticks == 0 && count != 2 ? offset + usec_per_jiffy : offset;
}

void do_gettimeofday(timeval& now)
{
    {
        irq_guard guard;
        now = xtime;
        now.tv_usec += vr41xx_tick_offset() + lost_ticks * usec_per_jiffy;
    }
    for (; now.tv_usec >= usec_per_second; now.tv_usec -= usec_per_second)
        now.tv_sec = wrapping_add(now.tv_sec, 1);
}

void do_settimeofday(timeval& time)
{
    irq_disable();
    time.tv_usec -= vr41xx_tick_offset();
    if (time.tv_usec < 0) {
        time.tv_usec += usec_per_second;
        time.tv_sec = wrapping_subtract(time.tv_sec, 1);
    }
    xtime = time;
    reset_clock_discipline();
    irq_enable();
}

BOOT_CODE void vr41xx_time_init()
{
    xtime = {static_cast<time_t>(vr41xx_rtc_read_seconds(rtc::elapsed_time)), 0};
    rtc::long1_period[0].write(counts_per_tick);
    rtc::long1_period[1].write(0);
    rtc::interrupt_status.write(rtc::long1_interrupt);
    install_irq_action(timer_irq, timer_irq_action);
}
