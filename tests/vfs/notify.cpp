// Owners of open files told of input by a signal.
#include <support/scenario.h>

using namespace std::chrono_literals;

namespace {

TEST_F(scenario, input_signals_the_owner_of_the_line)
{
    ext2_volume root = bare_root();
    root.add_program("/sbin/init", guest_program("vfs", "notify"));
    use_disk(drive_slot::hdc, root);
    boot();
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
