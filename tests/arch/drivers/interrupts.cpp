// Handlers on sources from every level of the interrupt controller, which the scenario raises all at
// once. Interrupts come back on before each handler runs, so each source nests the next one that the
// decoder picks, and the first entries come in the reverse order of priority.
#include <asm/irq.h>
#include <asm/page.h>
#include <asm/vr41xx.h>
#include <kavro/core/initcall.h>
#include <kavro/core/sched.h>
#include <kavro/lib/string.h>
#include <support/check.h>

// The scenario reads these.
extern "C" {
constexpr unsigned probed_sources[] = {4, 5, 8, 12, 15, 27, 29, 45, 60};
unsigned dispatch_order[32];
unsigned dispatch_count;
int interrupt_handlers_ready;
int probe_phase; // the scenario sets it to 1 when the order is read, to 2 when it has raised two sources
int probe_ready;
}

namespace {

// What a flag of the scenario's holds when the driver is ready: a word that memory does not hold by chance.
constexpr int ready = 0x600d;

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
    // The clock device starts the periodic timer at boot. Stopped, its line is raised by the scenario alone.
    for (register16 half : rtc::long2_period)
        half.write(0);
    rtc::interrupt_status.write(rtc::long2_interrupt);
    for (unsigned irq : probed_sources)
        CHECK_EQ(request_irq(irq, record, {}, "probe", &seen), 0);
    // A second handler must share, and a shared one must match the first's speed.
    CHECK_EQ(request_irq(45, record, irq_flag::shared, "other", &dispatch_count), -EBUSY);
    CHECK_EQ(request_irq(irq_count, record, {}, "none", &seen), -EINVAL);
    CHECK_EQ(request_irq(60, nullptr, {}, "none", &seen), -EINVAL);
    interrupt_handlers_ready = ready;
    while (read_once(probe_phase) < 1)
        sleep_ticks(1);

    // Only numbers with handlers are listed, the reserved ones too.
    static char text[PAGE_SIZE];
    text[format_interrupts(text)] = '\0';
    CHECK(strstr(text, " 2:        0 + cascade\n") != nullptr);
    CHECK(strstr(text, "45: ") != nullptr && strstr(text, "probe\n") != nullptr);
    CHECK(strstr(text, "33: ") == nullptr);

    // An unknown cookie frees nothing; freeing the last handler masks the source.
    constexpr u16 pin_20 = 1 << (60 - first_giu_irq - 16);
    free_irq(60, &dispatch_count);
    CHECK(icu::giu_mask[1].read() & pin_20);
    free_irq(60, &seen);
    CHECK(!(icu::giu_mask[1].read() & pin_20));

    // Two sources without handlers fire while probing: the lower one is named, negated.
    u32 cookie = probe_irq_on();
    probe_ready = ready;
    while (read_once(probe_phase) < 2)
        sleep_ticks(1);
    CHECK_EQ(probe_irq_off(cookie), -33);
    cookie = probe_irq_on();
    CHECK_EQ(probe_irq_off(cookie + 1), 0);
    checks_done();
    for (;;)
        sleep_ticks(MAX_SCHEDULE_TIMEOUT);
}
INITCALL(install_handlers);

} // namespace
