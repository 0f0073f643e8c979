// The byte routines against byte loops, with faults at each position.
#include <support/scenario.h>

namespace {

TEST_F(scenario, copy_move_fill_string_and_checksum_routines_agree_with_byte_loops)
{
    boot(driver_image("arch", "copy"));
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_EQ(checks().passed(), 7u);
}

} // namespace
