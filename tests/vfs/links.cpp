// Symbolic links that nest as deep as they may, and one more, on an ext2 root on the CompactFlash card.
#include <support/scenario.h>

namespace {

TEST_F(scenario, nested_links_resolve_within_the_stack)
{
    ext2_volume root = bare_root();
    root.add_directory("/links");
    root.add_file("/links/target", "target");
    root.add_link("/links/l0", "/links/target");
    root.add_directory("/links/dir");
    root.add_file("/links/dir/target", "inside");
    root.add_link("/links/d0", "/links/dir");
    for (int i = 1; i <= 32; i++) {
        root.add_link("/links/l" + std::to_string(i), "/links/l" + std::to_string(i - 1));
        root.add_link("/links/d" + std::to_string(i), "d" + std::to_string(i - 1));
    }
    root.add_link("/links/loop", "loop");
    // Targets too long for the inode, kept in a block of their own and read through the page cache.
    std::string padding = "/.";
    while (padding.size() < 80)
        padding += "/.";
    root.add_link("/links/p0", padding + "/links/target");
    for (int i = 1; i <= 32; i++)
        root.add_link("/links/p" + std::to_string(i), padding + "/links/p" + std::to_string(i - 1));
    root.add_directory("/bomb/dir");
    root.add_link("/bomb/b0", "dir");
    for (int i = 1; i <= 24; i++) {
        std::string below = "b" + std::to_string(i - 1);
        std::string target = below;
        for (int step = 0; step < 2; step++)
            target.append("/../").append(below);
        root.add_link("/bomb/b" + std::to_string(i), target);
    }
    root.add_program("/sbin/init", guest_program("vfs", "links"));
    use_disk(drive_slot::hdc, root);
    boot();
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_GE(checks().passed(), 9u);
}

} // namespace
