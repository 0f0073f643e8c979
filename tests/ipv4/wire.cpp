// Crafted frames on two Ethernet devices whose far ends are a test driver: answers and counters for bad
// headers, options, short ARP frames, redirects and path MTU reports; forwarding between the devices;
// and floods that stay within the kernel's limits.
#include "capture.h"

namespace {

TEST_F(scenario, crafted_frames_forwarding_and_floods_on_two_ethernets)
{
    boot(driver_image("ipv4", "wire_cases"));
    ASSERT_TRUE(run_until_checks_done(600s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_GT(checks().passed(), 150u);
    // What reassembly holds stays below its upper threshold.
    EXPECT_LE(view().read<s32>("_ZN12_GLOBAL__N_110ipfrag_memE"), 256 * 1024);
    EXPECT_GT(view().read<s32>("_ZN12_GLOBAL__N_110ipfrag_memE"), 0);
    EXPECT_FALSE(log().contains("assertion")) << report();

    // Whatever the kernel sent, answered or passed on, has good sums; the capture holds the cases before
    // the floods filled it.
    fs::path capture = folder() / "sent.pcap";
    write_capture(view(), capture, [](const capture_record& record) { return !record.to_kernel; });
    checksum_verdict verdict = judge_checksums(capture);
    EXPECT_GT(verdict.packets, 40u);
    EXPECT_TRUE(verdict.bad.empty()) << verdict.bad.front();
    EXPECT_GT(verdict.icmp_good, 20u);
}

} // namespace
