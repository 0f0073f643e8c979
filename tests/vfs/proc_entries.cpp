// The tree of /proc entries and the page protocol of its texts, exercised from inside the kernel.
#include <support/scenario.h>

namespace {

TEST_F(scenario, proc_entries_register_and_read)
{
    boot(driver_image("vfs", "proc_entries"));
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_GT(checks().passed(), 60u);
    EXPECT_NE(log().find("remove_proc_entry: t_dir/busy busy, count=1"), std::string::npos);
    EXPECT_NE(log().find("de_put: deferred delete of busy"), std::string::npos);
}

} // namespace
