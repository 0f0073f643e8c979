// The network tools, run by a script of the shell as the command of init, judged by what they print.
#include <support/scenario.h>

namespace {

// Boots the system with a shell script on its disk, waits until it powers off, then searches
// everything it printed for the expected text. One boot serves the whole test: the script runs
// first, and the expectations then read its finished output, so run_script must come before
// printed.
class network_tools : public scenario {
protected:
    void run_script(const std::string& script)
    {
        // The disk has to be in place before boot, since the script on it is what the system runs.
        use_disk(drive_slot::hdc, shell_root(script));
        boot();
        // A failed ASSERT leaves only this function, so the caller's expectations are still
        // evaluated.
        ASSERT_EQ(run_to_end(60s), ending::powered_off) << report();
    }

    // Matches anywhere in the output, so neither order nor repetition is checked unless one string
    // spans several lines.
    bool printed(std::string_view text) const { return output().find(text) != std::string::npos; }
};

TEST_F(network_tools, show_and_change_loopback)
{
    // Commands after ";" run even when the one before failed, as the second, duplicate route add
    // does; those after "&&" need success.
    run_script("ifconfig; ifconfig lo mtu 1200 && ifconfig lo; "
               "route add -net 10.0.0.0 netmask 255.0.0.0 dev lo && echo added; "
               "route add -net 10.0.0.0 netmask 255.0.0.0 dev lo; "
               "route add -net 10.9.0.0 netmask 255.255.0.0 reject; route -n; "
               "ping -c 2 -s 100 127.0.0.1; echo ping said $?; "
               "ping -c 1 10.9.0.1; echo ping said $?; "
               "route del -net 10.0.0.0 netmask 255.0.0.0 dev lo && echo deleted; "
               "ifconfig eth7; ifconfig lo 1.2.3; route add 300.1.1.1; ping -s 70000 127.0.0.1");
    EXPECT_TRUE(printed("lo        link loopback\r\n"
                        "          inet 127.0.0.1  netmask 255.0.0.0\r\n"
                        "          UP LOOPBACK RUNNING  mtu 3924\r\n"))
        << output();
    EXPECT_TRUE(printed("UP LOOPBACK RUNNING  mtu 1200\r\n")) << output();
    EXPECT_TRUE(printed("added\r\n")) << output();
    EXPECT_TRUE(printed("route: add: File exists\r\n")) << output();
    EXPECT_TRUE(printed("Destination     Gateway         Genmask         Flags Metric MTU   Iface\r\n"))
        << output();
    EXPECT_TRUE(printed("10.0.0.0        0.0.0.0         255.0.0.0       U     0      40    lo\r\n"))
        << output();
    EXPECT_TRUE(printed("10.9.0.0        0.0.0.0         255.255.0.0     U!")) << output();
    // 108 is the 100 data bytes of -s plus the 8-byte ICMP header. The text stops at "time="
    // because the measured time varies.
    EXPECT_TRUE(
        printed("PING 127.0.0.1: 100 data bytes\r\n108 bytes from 127.0.0.1: icmp_seq=1 ttl=255 time="))
        << output();
    EXPECT_TRUE(printed("108 bytes from 127.0.0.1: icmp_seq=2 ttl=255")) << output();
    EXPECT_TRUE(printed("2 packets transmitted, 2 received, 0% packet loss\r\nround-trip min/avg/max = "))
        << output();
    EXPECT_TRUE(printed("ping said 0\r\n")) << output();
    EXPECT_TRUE(printed("ping: sendto: Network is unreachable\r\n")) << output();
    // Joining both lines ties exit status 1 to the ping that got no reply.
    EXPECT_TRUE(printed("1 packets transmitted, 0 received, 100% packet loss\r\nping said 1\r\n"))
        << output();
    EXPECT_TRUE(printed("deleted\r\n")) << output();
    EXPECT_TRUE(printed("ifconfig: eth7: No such device\r\n")) << output();
    EXPECT_TRUE(printed("ifconfig: not an address: 1.2.3\r\n")) << output();
    // 300 does not fit in one byte of an address.
    EXPECT_TRUE(printed("route: not an address: 300.1.1.1\r\n")) << output();
    EXPECT_TRUE(printed("ping: bad value for -s: 70000\r\n")) << output();
}

} // namespace
