// Handlers on sources from every level of the interrupt controller, which the scenario raises all at
// once. Interrupts come back on before each handler runs, so each source nests the next one that the
// decoder picks, and the first entries come in the reverse order of priority.
#include <asm/irq.h>
#include <kavro/core/initcall.h>
#include <kavro/core/sched.h>
#include <support/check.h>

// The scenario reads these.
extern "C" {
constexpr unsigned probed_sources[] = {4, 5, 8, 12, 15, 27, 29, 45, 60};
unsigned dispatch_order[32];
unsigned dispatch_count;
int interrupt_handlers_ready;
}

namespace {

bool seen[irq_count];

void record(int irq, void*, exception_frame&)
{
    if (seen[irq] || dispatch_count == array_size(dispatch_order))
        return;
    seen[irq] = true;
    dispatch_order[dispatch_count++] = irq;
}

void install_handlers()
{
    for (unsigned irq : probed_sources)
        CHECK_EQ(request_irq(irq, record, {}, "probe", &seen), 0);
    // A second handler must share, and a shared one must match the first's speed.
    CHECK_EQ(request_irq(45, record, irq_flag::shared, "other", &dispatch_count), -EBUSY);
    CHECK_EQ(request_irq(irq_count, record, {}, "none", &seen), -EINVAL);
    CHECK_EQ(request_irq(60, nullptr, {}, "none", &seen), -EINVAL);
    interrupt_handlers_ready = 0x600d;
    for (;;)
        sleep_ticks(MAX_SCHEDULE_TIMEOUT);
}
INITCALL(install_handlers);

} // namespace
