// Pseudo terminals, driven from both sides by a guest: the line discipline's table of settings, typed
// bytes, read bytes and echo; the four kinds of non-canonical read; job control and hang-up.
#include <support/scenario.h>

namespace {

class pseudo_terminals : public scenario {
protected:
    void run_part(std::string_view part, duration limit = 30s)
    {
        ext2_volume root = bare_root();
        root.add_program("/sbin/init", guest_program("tty", "pty"));
        use_disk(drive_slot::hdc, root);
        boot(kernel_image(), part);
        ASSERT_TRUE(run_until_checks_done(limit)) << report();
        EXPECT_EQ(checks().done(), 0);
        // The core's own checks of its counts and tables found nothing amiss.
        EXPECT_EQ(log().find("tty->count"), std::string::npos) << log();
        EXPECT_EQ(log().find("release_dev:"), std::string::npos) << log();
    }
};

TEST_F(pseudo_terminals, edit_echo_and_read_by_the_settings)
{
    run_part("table");
    EXPECT_GT(checks().passed(), 60u);
}

TEST_F(pseudo_terminals, minimum_and_time_of_raw_reads)
{
    run_part("timing");
}

TEST_F(pseudo_terminals, job_control_and_hang_up)
{
    run_part("jobs");
}

} // namespace
