// Sleepers in a terminal's reads and writes while it is flushed, closed or given another discipline:
// they wake with the right answer, and nothing is lost or kept.
#include <support/scenario.h>

namespace {

TEST_F(scenario, sleepers_survive_flush_close_and_discipline_change)
{
    boot_guest_as_init("tty", "disciplines", driver_image("tty", "spare_disciplines"));
    ASSERT_TRUE(run_until_checks_done(120s)) << report();
    EXPECT_EQ(checks().done(), 0);
    EXPECT_EQ(log().find("tty->count"), std::string::npos) << log();
    EXPECT_EQ(log().find("release_dev:"), std::string::npos) << log();
}

} // namespace

namespace {

TEST_F(scenario, registries_names_and_speeds)
{
    boot(driver_image("tty", "registries"));
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_EQ(checks().done(), 0);
    EXPECT_NE(log().find("ttyS00 at port 0xac000000 (irq = 17) is a 16550A\n"), std::string::npos) << log();
    EXPECT_NE(log().find("ttyS00 at port 0x03f8 (irq = 4) is a 16550A\n"), std::string::npos);
    EXPECT_NE(log().find("tty00 unloaded\n"), std::string::npos);
}

} // namespace
