// A test driver's checks, from kernel mode at boot: a pass, a failure with its values, a note and the end.
#include <kavro/core/initcall.h>
#include <support/check.h>

namespace {

BOOT_CODE void report_from_the_kernel()
{
    CHECK(true);
    int answer = 41;
    CHECK_EQ(answer, 42); // fails on purpose: the scenario looks for this line
    NOTE("from the kernel", answer);
    checks_done(3);
}
INITCALL(report_from_the_kernel);

} // namespace
