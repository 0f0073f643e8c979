// The scheduler's calls, pids, timed sleeps and the reader/writer semaphore.
#include <support/scenario.h>

namespace {

TEST_F(scenario, scheduling_calls_pids_and_reader_writer_locks)
{
    boot(driver_image("core", "scheduling"));
    ASSERT_TRUE(run_until_checks_done(20s)) << report();
    EXPECT_GT(checks().passed(), 40u);
    EXPECT_TRUE(log().contains("schedule_timeout: wrong timeout value ffffffff from ")) << log();
}

} // namespace
