// An Ethernet test device whose far end is a test driver: bands, limits, the watchdog and the receive path.
#include <support/scenario.h>

#include <algorithm>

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

// "ether=" without a device name is declined, so it is left to init's environment.
TEST_F(scenario, static_ethernet_records_and_probe_lists)
{
    boot(driver_image("net", "boot_probes"), "ether=5,0x300,eth0 ether=7");
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_GT(checks().passed(), 20u);

    std::vector<std::string> environment;
    u32 slots = view().address_of("init_envp");
    for (u32 slot = 0, word; slot < 10 && (word = view().read(slots + 4 * slot)); slot++) {
        std::string text;
        for (char c; (c = view().read<char>(word)) != '\0'; word++)
            text += c;
        environment.push_back(text);
    }
    EXPECT_NE(std::ranges::find(environment, "ether=7"), environment.end());
    EXPECT_EQ(std::ranges::find(environment, "ether=5,0x300,eth0"), environment.end());
}
