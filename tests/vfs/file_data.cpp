// File data on ext2 on the IDE card: what programs write, map, truncate and send reaches the disk intact,
// judged by e2fsck and debugfs.
#include <support/scenario.h>
#include <vfs/file_mix.h>

using namespace std::chrono_literals;

namespace {

// Lets a guest apply a seeded mix of changes to one file, then replays the same steps on this
// model and compares the file on the disk with it. The guest gets the seed through /etc/mix_seed,
// and e2fsck judges the volume before the contents are read.
file_mix::model replay;

TEST_F(scenario, seeded_file_changes_agree_with_a_model)
{
    unsigned seed = static_cast<unsigned>(random()() % 1000000007);
    hardware.ram_megabytes = 8;
    ext2_volume root = bare_root();
    root.add_file("/etc/mix_seed", std::to_string(seed));
    root.add_directory("/mnt");
    root.add_program("/sbin/init", guest_program("vfs", "file_mix"));
    use_disk(drive_slot::hdc, root);
    ext2_volume data;
    data.kilobytes = 2 * KB;
    use_disk(drive_slot::hda, data);
    boot();
    ASSERT_TRUE(run_until_checks_done(300s)) << report();
    EXPECT_GT(checks().passed(), 1000u);

    // Starts from the guest's seed. Each step depends on the size left by the one before, so every
    // step must be applied before the next is drawn.
    file_mix::generator generator = {seed};
    replay = {};
    for (int number = 0; number < file_mix::steps; number++)
        replay.apply(file_mix::next_step(generator, replay.size));
    tool_result judged = run_tool({"e2fsck", "-fn", disk_file(drive_slot::hda)});
    EXPECT_EQ(judged.status, 0) << judged.output;
    tool_result contents = run_tool({"debugfs", "-R", "cat /mix", disk_file(drive_slot::hda)});
    std::string expected(reinterpret_cast<const char*>(replay.bytes), replay.size);
    EXPECT_EQ(contents.output.size(), expected.size()) << checks().passed();
    EXPECT_TRUE(contents.output == expected);
}

} // namespace
