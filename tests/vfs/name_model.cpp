// Several users change names on a second ext2 volume at once, and agree with a model of them; the volume is
// then unmounted and judged by e2fsck.
#include <support/scenario.h>

namespace {

TEST_F(scenario, users_change_names_as_the_model_says)
{
    ext2_volume root = bare_root();
    root.add_program("/sbin/init", guest_program("vfs", "name_model"));
    use_disk(drive_slot::hdc, root);
    ext2_volume data;
    data.kilobytes = 2 * KB;
    const fs::path& second = use_disk(drive_slot::hda, data);
    boot();
    ASSERT_TRUE(run_until_checks_done(120s)) << report();
    EXPECT_GT(checks().passed(), 50u);
    tool_result judged = run_tool({"e2fsck", "-fn", second});
    EXPECT_EQ(judged.status, 0) << judged.output;
}

} // namespace
