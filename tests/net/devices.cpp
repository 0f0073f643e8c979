// An Ethernet test device whose far end is a test driver: bands, limits, the watchdog and the receive path.
#include <support/scenario.h>

TEST_F(scenario, a_stalled_ethernet_device)
{
    boot(driver_image("net", "stalled_ether"));
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_GT(checks().passed(), 40u);
    EXPECT_TRUE(log().contains("NETDEV WATCHDOG: eth0: transmit timed out"));
    EXPECT_TRUE(log().contains("eth0: unable to resolve type B588 addresses."));
    EXPECT_FALSE(log().contains("assertion"));
}

TEST_F(scenario, static_ethernet_records_and_probe_lists)
{
    boot(driver_image("net", "boot_probes"), "ether=5,0x300,eth0");
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_GT(checks().passed(), 20u);
}
