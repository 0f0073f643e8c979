// Kernel threads on semaphores and wait queues, with an outside interrupt waking some of them.
#include <support/scenario.h>

namespace {

constexpr unsigned pulsed_irq = 29;

TEST_F(scenario, threads_contend_and_interrupts_wake_them)
{
    boot(driver_image("core", "threads"));
    // A short pulse every 10 ms; the handler takes the first entry of each.
    for (int i = 0; i < 1000; i++) {
        duration start = 200ms + i * 10ms;
        at(start, [this] { handheld().interrupts.force(pulsed_irq, true); });
        at(start + 50us, [this] { handheld().interrupts.force(pulsed_irq, false); });
    }
    ASSERT_TRUE(run_until_checks_done(20s)) << report();
    EXPECT_GT(checks().passed(), 20u);
}

} // namespace
