// The real-time clock device, as a program sees it.
#include <support/scenario.h>
#include <support/sleeping_allocations.h>

namespace {

TEST_F(scenario, real_time_clock_dates_alarm_and_periodic_interrupts)
{
    boot_guest_as_init("devices", "clock");
    sleeping_allocation_watch watch(*this);
    ASSERT_TRUE(run_until_note("clock begins", 30s)) << report();
    watch.armed = true;
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_EQ(checks().done(), 0) << report();
    // Turning an interrupt on installs its handler, whose record may take a sleep to allocate.
    for (const std::string& found : watch.found())
        ADD_FAILURE() << found;
}

// A failed request for the alarm's interrupt leaves the alarm off, so that a retry fails too.
TEST_F(scenario, real_time_clock_alarm_whose_interrupt_is_taken)
{
    boot_guest_as_init("devices", "alarm_taken", driver_image("devices", "alarm_taken"));
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_EQ(checks().done(), 0) << report();
}

} // namespace
