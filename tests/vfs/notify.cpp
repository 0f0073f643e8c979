// Owners of open files told of input by a signal.
#include <support/scenario.h>

using namespace std::chrono_literals;

namespace {

TEST_F(scenario, input_signals_the_owner_of_the_line)
{
    boot_guest_as_init("vfs", "notify");
    size_t typed = 0;
    ASSERT_TRUE(run_until(
        [&] {
            for (; typed < checks().notes().size(); typed++)
                type("x\n");
            return checks().done().has_value();
        },
        30s))
        << report();
    EXPECT_GT(checks().passed(), 10u);
}

} // namespace
