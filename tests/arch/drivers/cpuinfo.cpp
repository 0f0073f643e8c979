// Writes the /proc/cpuinfo text into the log, for the scenario to read.
#include <asm/machine.h>
#include <asm/page.h>
#include <kavro/core/initcall.h>
#include <kavro/core/log.h>
#include <support/check.h>

namespace {

char text[PAGE_SIZE];

void show_cpuinfo()
{
    int length = format_cpuinfo(text);
    CHECK_GT(length, 0);
    printk("cpuinfo:\n%s", text);
    checks_done();
}
INITCALL(show_cpuinfo);

} // namespace

// The daemons that the first initcalls start call into the signal code; an image built before it stands
// gets these instead.
#include <kavro/core/signal.h>
[[gnu::weak]] void flush_signals(task&) {}
[[gnu::weak]] void recalc_sigpending(task&) {}
[[gnu::weak]] int send_sig(int, task&, bool)
{
    return 0;
}
[[gnu::weak]] void notify_parent(task&, int) {}
[[gnu::weak]] int force_sig(int, task&)
{
    return 0;
}
