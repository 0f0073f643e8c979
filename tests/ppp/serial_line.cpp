// Line discipline 3 on pseudo terminals: the bytes on the line, frames both ways, the watched LCP acks,
// unprivileged use, a discipline change under a sleeping reader and noise on the line.
#include <support/scenario.h>

namespace {

TEST_F(scenario, ppp_discipline_on_pseudo_terminals)
{
    boot_guest_as_init("ppp", "line");
    ASSERT_TRUE(run_until_checks_done(120s)) << report();
    EXPECT_EQ(checks().done(), 0) << report();
}

} // namespace
