// Listings into faulting buffers, a link shorter than its block's text, and processes sharing a FIFO, on an
// ext2 root on the CompactFlash card.
#include <support/scenario.h>

namespace {

TEST_F(scenario, listings_links_and_fifos_lose_nothing)
{
    ext2_volume root = bare_root();
    root.add_file("/list/target1", "ab");
    root.add_file("/list/third", "");
    // Stored in a block of its own, whose text runs on past the size that the inode gives.
    root.add_link("/list/long", "/list/target1" + std::string(80, 'z'));
    root.add_program("/sbin/init", guest_program("vfs", "listings"));
    const fs::path& disk = use_disk(drive_slot::hdc, root);
    tool_result crafted = run_tool({"debugfs", "-w", "-R", "sif /list/long size 13", disk});
    ASSERT_EQ(crafted.status, 0) << crafted.output;
    boot();
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_GT(checks().passed(), 20u);

    tool_result fifo = run_tool({"debugfs", "-R", "stat /fifo", disk_file(drive_slot::hdc)});
    EXPECT_NE(fifo.output.find("Size: 0"), std::string::npos) << fifo.output;
}

} // namespace
