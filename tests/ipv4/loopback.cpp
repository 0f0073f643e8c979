// IPv4 over the loopback device, driven by guest programs that run as the system's only command.
#include <support/scenario.h>

namespace {

class ipv4_root : public scenario {
protected:
    void run_guest(std::string_view name, duration limit = 120s)
    {
        ext2_volume root = bare_root();
        root.kilobytes = 8 * KB;
        root.add_directory("/tmp", 01777);
        root.add_directory("/proc", 0555);
        root.add_program("/sbin/init", build_folder() / "root/sbin/init");
        root.add_program("/exec/guest", guest_program("ipv4", name));
        root.add_file("/etc/exec", std::string("/exec/guest") + '\0');
        use_disk(drive_slot::hdc, root);
        boot();
        ASSERT_TRUE(run_until_checks_done(limit)) << report();
        EXPECT_GT(checks().passed(), 0u);
        EXPECT_TRUE(checks().failures().empty()) << report();
        std::printf("%u checks passed\n", checks().passed());
        EXPECT_EQ(run_to_end(30s), ending::powered_off) << report();
        EXPECT_FALSE(log().contains("assertion")) << report();
    }
};

TEST_F(ipv4_root, datagrams_and_pings_over_loopback)
{
    run_guest("loopback");
}

} // namespace

namespace {

TEST_F(ipv4_root, socket_calls_pings_options_and_counters)
{
    run_guest("cases");
}

} // namespace

namespace {

TEST_F(ipv4_root, fragments_in_any_order_make_one_datagram)
{
    run_guest("fragments");
}

} // namespace

namespace {

TEST_F(ipv4_root, crafted_headers_are_counted_and_dropped)
{
    run_guest("headers");
}

} // namespace
