// The interrupt controller's order: the processor's lines, then level 1 by bit, the pins when the pin
// cascade is all that level 1 has, and level 2 last.
#include <support/scenario.h>

#include <algorithm>

namespace {

// What the driver writes to a flag when it is ready: a word that memory does not hold by chance.
constexpr int ready = 0x600d;

TEST_F(scenario, interrupt_sources_are_dispatched_in_order)
{
    boot(driver_image("arch", "interrupts"));
    ASSERT_TRUE(run_until([this] { return view().read<int>("interrupt_handlers_ready") == ready; }, 20s))
        << report();
    EXPECT_EQ(checks().passed(), 12u); // the handlers are in place

    const unsigned sources[] = {60, 29, 15, 4, 45, 27, 12, 8, 5};
    for (unsigned source : sources)
        handheld().interrupts.force(source, true);
    run_for(2ms);
    for (unsigned source : sources)
        handheld().interrupts.force(source, false);
    run_for(2ms);

    std::vector<unsigned> order;
    u32 count = view().read("dispatch_count");
    order.reserve(count);
    u32 first = view().address_of("dispatch_order");
    for (u32 i = 0; i < count; i++)
        order.push_back(view().read(first + 4 * i));
    // Interrupts come back on before each handler runs, so the source taken last records itself first.
    std::reverse(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<unsigned>{4, 5, 8, 12, 15, 45, 60, 27, 29}));

    // Every source was counted, and a source without a handler is not.
    // The counters follow the 27 words of processor, disk and paging counts.
    u32 counters = view().address_of("kstat") + 27 * 4;
    for (unsigned source : sources)
        EXPECT_GT(view().read(counters + 4 * source), 0u) << source;

    view().write("probe_phase", 1);
    ASSERT_TRUE(run_until([this] { return view().read<int>("probe_ready") == ready; }, 5s)) << report();
    for (unsigned source : {35u, 33u})
        handheld().interrupts.force(source, true);
    run_for(1ms);
    for (unsigned source : {35u, 33u})
        handheld().interrupts.force(source, false);
    view().write("probe_phase", 2);
    ASSERT_TRUE(run_until_checks_done(5s)) << report();
    EXPECT_TRUE(log().contains("Bad IRQ probe detected\n")) << log();
}

} // namespace
