// A program's strings at the end of its address space.
#include <support/scenario.h>

namespace {

TEST_F(scenario, user_strings_end_with_the_address_space)
{
    boot_guest_as_init("arch", "user_strings");
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_EQ(checks().passed(), 10u);
}

} // namespace
