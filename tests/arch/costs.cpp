// What the hot paths cost in executed instructions: a TLB refill, an aligned 4 KB copy and its checksum.
#include "costs.h"

#include <support/scenario.h>

namespace {

TEST_F(scenario, hot_paths_stay_within_their_costs)
{
    boot(driver_image("arch", "costs"));
    costs::probe probe;
    probe.attach(handheld(), view());
    EXPECT_EQ(run_to_end(20s), ending::powered_off) << report();
    ASSERT_EQ(probe.spans.size(), size_t(costs::span_count)) << report();
    ASSERT_FALSE(probe.refills.empty());

    for (u64 refill : probe.refills)
        EXPECT_LE(refill, 24u);
    EXPECT_LE(probe.cost(costs::memcpy_4k), 4096 * 56 / 100);
    EXPECT_LE(probe.cost(costs::copy_user_4k), 4096 * 56 / 100);
    EXPECT_LE(probe.cost(costs::checksum_4k), 4096 * 115 / 100);
    RecordProperty("refill", std::to_string(probe.refills.front()));
    RecordProperty("memcpy_4k", std::to_string(probe.cost(costs::memcpy_4k)));
    RecordProperty("checksum_4k", std::to_string(probe.cost(costs::checksum_4k)));
}

} // namespace
