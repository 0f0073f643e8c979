// The scheduler's calls, pids, timed sleeps and the reader/writer semaphore.
#include <support/scenario.h>

namespace {

TEST_F(scenario, scheduling_calls_pids_and_reader_writer_locks)
{
    boot(driver_image("core", "scheduling"));
    ASSERT_TRUE(run_until_checks_done(20s)) << report();
    EXPECT_GT(checks().passed(), 40u);
    EXPECT_TRUE(log().contains("schedule_timeout: wrong timeout value ffffffff from ")) << log();

    // The task list: the caller is current, the daemons sleep, and each line has its signal line.
    const std::string& text = log();
    size_t header = text.find("  task             PC    stack   pid father child younger older\n");
    ASSERT_NE(header, std::string::npos) << text;
    std::string list = text.substr(header);
    EXPECT_TRUE(list.contains("swapper   R current  ")) << list;
    EXPECT_TRUE(list.contains("kflushd   S ")) << list;
    EXPECT_TRUE(list.contains("   sig: 0 00000000000000000000000000000000 ")) << list;
    EXPECT_TRUE(list.contains(" X\n")) << list;
}

} // namespace
