// Sectors that the card cannot read or write, under pointer blocks.
#include <support/scenario.h>

#include <regex>

namespace {

// Looks up the indirect blocks of two files with debugfs, then makes the drive fail for good on
// reading one and writing the other while the guest program runs its checks.
u32 indirect_block_of(const fs::path& disk, const std::string& path)
{
    std::string status = run_tool({"debugfs", "-R", "stat " + path, disk}).output;
    std::smatch found;
    if (!std::regex_search(status, found, std::regex(R"(\(IND\):(\d+))")))
        throw std::runtime_error(path + " has no indirect block: " + status);
    return std::stoul(found[1]);
}

} // namespace

TEST_F(scenario, failing_pointer_blocks_give_io_errors)
{
    ext2_volume root = bare_root();
    root.kilobytes = 4 * KB;
    // With blocks of 1 KB this is 16 blocks: 12 direct ones and 4 that need the indirect block.
    root.add_file("/reader", std::string(16 * 1024, 'r'));
    root.add_file("/writer", std::string(16 * 1024, 'w'));
    root.add_program("/sbin/init", guest_program("ext2", "io_errors"));
    const fs::path& disk = use_disk(drive_slot::hdc, root);
    // Turns a 1 KB block number into a 512-byte sector: block 300 begins at sector 600.
    u32 unreadable = indirect_block_of(disk, "/reader") * 2;
    u32 unwritable = indirect_block_of(disk, "/writer") * 2;
    boot();
    drive(drive_slot::hdc)
        .faults.push_back(
            {.what = drive_fault::kind::bad_read, .sector = unreadable, .times = drive_fault::always});
    drive(drive_slot::hdc)
        .faults.push_back(
            {.what = drive_fault::kind::bad_write, .sector = unwritable, .times = drive_fault::always});
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_GT(checks().passed(), 5u);
}
