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
