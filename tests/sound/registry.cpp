// The sound registry, from a test driver beside the DMA sound driver's own units.
#include <support/scenario.h>

namespace {

TEST_F(scenario, sound_units_take_free_minors_and_refuse_taken_ones)
{
    boot(driver_image("sound", "registry"));
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    // `done()` gives an optional, so only a reported status of 0 passes. A check that fails inside
    // the driver marks the test by itself, through the scenario's failure handler.
    EXPECT_EQ(checks().done(), 0) << report();
    EXPECT_TRUE(log().contains("Sound device 99 went missing!\n")) << log();
}

} // namespace

namespace {

TEST_F(scenario, firmware_files_load_whole_or_are_refused)
{
    ext2_volume root = bare_root();
    // The first and last bytes differ from the filling, so either end can be told from the middle.
    // 131072 bytes are 128 KB, and `too_long` has one byte more.
    std::string whole(131072, 'a');
    whole.front() = 'k';
    whole.back() = 'z';
    root.add_file("/fw/whole", whole);
    root.add_file("/fw/too_long", std::string(131073, 'a'));
    root.add_file("/fw/empty", "");
    root.kilobytes = 2 * 1024;
    use_disk(drive_slot::hdc, root);
    boot(driver_image("sound", "firmware"));
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_EQ(checks().done(), 0) << report();
    for (const char* message : {"Invalid firmware '/fw/too_long'\n", "Invalid firmware '/fw/empty'\n",
                                "Unable to load '/fw/missing'.\n"})
        EXPECT_TRUE(log().contains(message)) << message;
}

} // namespace
