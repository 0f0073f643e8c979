// Busy waits, and measuring the loop that they spin in.
#include <asm/delay.h>
#include <asm/setup.h>
#include <kavro/core/log.h>
#include <kavro/core/timer.h>

namespace {

constexpr u32 first_guess = 4096;
constexpr int precision_bits = 8;

// A microsecond in units of 2^-32 seconds.
constexpr u32 microsecond_fraction = 4294;

BOOT_CODE bool outlasts_a_tick(u32 passes)
{
    u32 before = jiffies;
    while (jiffies == before) {
    }
    u32 start = jiffies;
    delay_loop(passes);
    return jiffies != start;
}

} // namespace

u32 loops_per_sec = first_guess;

void udelay(u32 microseconds)
{
    delay_loop(u64{microseconds * microsecond_fraction} * loops_per_sec >> 32);
}

void mdelay(u32 milliseconds)
{
    while (milliseconds-- > 0)
        udelay(1000);
}

// Finds the highest bit of the passes that fit into a tick, and then the next few.
BOOT_CODE void calibrate_delay_loop()
{
    printk("Calibrating delay loop... ");
    u32 passes = first_guess;
    do
        passes *= 2;
    while (passes != 0 && !outlasts_a_tick(passes));
    passes /= 2;

    u32 trial = passes / 2;
    for (int i = 0; i < precision_bits && trial != 0; i++, trial /= 2) {
        if (!outlasts_a_tick(passes | trial))
            passes |= trial;
    }
    loops_per_sec = passes * HZ;
    printk("%u.%02u BogoMIPS\n", bogomips_hundredths() / 100, bogomips_hundredths() % 100);
}
