// Sleepers in a terminal's reads and writes while it is flushed, closed or given another discipline:
// they wake with the right answer, and nothing is lost or kept.
#include <support/scenario.h>

namespace {

TEST_F(scenario, sleepers_survive_flush_close_and_discipline_change)
{
    ext2_volume root = bare_root();
    root.add_program("/sbin/init", guest_program("tty", "disciplines"));
    use_disk(drive_slot::hdc, root);
    boot(driver_image("tty", "spare_disciplines"));
    ASSERT_TRUE(run_until_checks_done(120s)) << report();
    EXPECT_EQ(checks().done(), 0);
}

} // namespace

namespace {

TEST_F(scenario, registries_names_and_speeds)
{
    boot(driver_image("tty", "registries"));
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_EQ(checks().done(), 0);
}

} // namespace
