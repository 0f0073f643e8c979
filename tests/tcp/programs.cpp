// TCP over the loopback device as programs use it: transfers both ways, the calls and options, and the
// cost of bulk transfer.
#include <net/net_root.h>

namespace {

class tcp_root : public net_root {
protected:
    tcp_root() { guest_folder = "tcp"; }
};

TEST_F(tcp_root, megabytes_both_ways_arrive_intact)
{
    run_guest("transfer", 600s);
}

TEST_F(tcp_root, calls_options_urgent_data_resets_and_time_outs)
{
    run_guest("features", 300s);
}

TEST_F(scenario, nc_relays_both_ways_and_reports_a_refusal)
{
    ext2_volume root = guest_root("tcp", "nc_relay");
    root.add_program("/bin/nc", build_folder() / "root/bin/nc");
    use_disk(drive_slot::hdc, root);
    boot();
    ASSERT_TRUE(run_until_checks_done(120s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_TRUE(run_until_output("nc: connect: Connection refused", 10s)) << report();
}

TEST_F(scenario, bulk_transfer_over_loopback_stays_cheap)
{
    ext2_volume root = bare_root();
    root.add_directory("/proc", 0555);
    add_guest_command(root, "tcp", "bulk");
    use_disk(drive_slot::hdc, root);
    boot();

    ASSERT_TRUE(run_until_checks_done(300s)) << report();
    ASSERT_EQ(checks().failures().size(), 0u) << report();
    double per_byte = checks().instructions_for("bulk") / (128.0 * 32768);
    RecordProperty("bulk_transfer_per_byte", std::to_string(per_byte));
    std::printf("bulk transfer over loopback: %.3f instructions a byte\n", per_byte);
    EXPECT_LE(per_byte, 4.5);
}

} // namespace

namespace {

// The tables grow with the memory, and so do the limits; the log tells the sizes.
class tcp_tables : public scenario, public testing::WithParamInterface<u32> {};

TEST_P(tcp_tables, are_sized_to_memory)
{
    u32 megabytes = GetParam();
    // Established chains count both halves.
    int chains = megabytes <= 4 ? 512 : megabytes <= 16 ? 1024 : 4096;
    hardware.ram_megabytes = megabytes;
    ext2_volume root = bare_root();
    root.add_program("/sbin/init", build_folder() / "root/sbin/init");
    use_disk(drive_slot::hdc, root);
    boot();
    std::string text = "TCP: Hash tables configured (established " + std::to_string(chains) + " bind " +
                       std::to_string(chains) + ")";
    EXPECT_TRUE(run_until_log(text, 30s)) << report();
}

INSTANTIATE_TEST_SUITE_P(memory, tcp_tables, testing::Values(4u, 16u, 64u),
                         [](const auto& info) { return std::to_string(info.param) + "MB"; });

} // namespace
