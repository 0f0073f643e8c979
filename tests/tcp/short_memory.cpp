// TCP on a machine whose memory runs short: many senders at once over the loopback, reading their files
// from ext2 and sent to receivers that write them back, while a ticker must keep its time.
#include <support/scenario.h>

namespace {

constexpr int transfers = 8;
constexpr size_t file_size = 2 * 1024 * 1024;

// The words that the guest expects at each offset of a stream.
std::string stream_file(int stream)
{
    std::string bytes(file_size, '\0');
    for (size_t offset = 0; offset < file_size; offset += 4) {
        u32 word = (static_cast<u32>(offset / 4) * 2654435761u) ^ (static_cast<u32>(stream) << 28);
        std::memcpy(&bytes[offset], &word, sizeof word);
    }
    return bytes;
}

TEST_F(scenario, eight_loopback_transfers_to_ext2_arrive_whole_on_8_megabytes)
{
    hardware.ram_megabytes = 8;
    ext2_volume root = guest_root("tcp", "many_senders");
    root.kilobytes = 48 * KB;
    for (int stream = 0; stream < transfers; stream++)
        root.add_file(format("/source-%d", stream), stream_file(stream));
    use_disk(drive_slot::hdc, root);
    boot();
    ASSERT_TRUE(run_until_checks_done(180s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_TRUE(output().find("tick 1\r\n") != std::string::npos) << report();
    EXPECT_EQ(run_to_end(60s), ending::powered_off) << report();
    EXPECT_EQ(run_tool({"e2fsck", "-fn", disk_file(drive_slot::hdc)}).status, 0);
}

} // namespace
