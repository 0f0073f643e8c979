// The character-set table and Unicode map requests of a console, as a program makes them.
#include <support/scenario.h>

namespace {

TEST_F(scenario, table_and_unicode_map_requests_change_what_the_screen_shows)
{
    harness::ext2_volume root = bare_root();
    root.add_program("/sbin/init", guest_program("console", "maps"));
    use_disk(harness::drive_slot::hdc, root);
    boot();
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_GT(checks().passed(), 40u);
}

} // namespace
