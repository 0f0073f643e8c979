// A lookup on an ext2 volume while memory is short.
#include <support/scenario.h>

namespace {

TEST_F(scenario, a_lookup_without_memory_says_so_and_finds_the_name_later)
{
    ext2_volume root = bare_root();
    root.add_program("/sbin/init", build_folder() / "root/sbin/init");
    root.add_program("/bin/sleep", build_folder() / "root/bin/sleep");
    root.add_file("/etc/exec", exec_words({"/bin/sleep", "1000"}));
    root.add_file("/neighbour", "n");
    root.add_file("/untouched", "u");
    use_disk(drive_slot::hdc, root);
    boot(driver_image("ext2", "short_lookup"));
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    // The count is exact where a lower bound would let a run that skipped some checks pass, so
    // adding or removing a check in the guest's driver means changing this number as well.
    EXPECT_EQ(checks().passed(), 9u) << report();
}

} // namespace
