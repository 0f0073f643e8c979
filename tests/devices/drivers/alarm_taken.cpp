// Takes the alarm's interrupt before any program can, so that the clock device's request for it fails.
#include <asm/irq.h>
#include <kavro/core/initcall.h>

namespace {

void ignore_alarm(int, void*, exception_frame&) {}

void take_alarm_irq()
{
    request_irq(11, ignore_alarm, {}, "alarm taken", nullptr);
}

INITCALL(take_alarm_irq);

} // namespace
