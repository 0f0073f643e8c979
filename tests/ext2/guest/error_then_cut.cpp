// Meets a file whose first block lies past the end of the volume by removing it, and syncs nothing. The
// scenario cuts the power as soon as it hears that the removal is done.
#include <runtime/runtime.h>
#include <support/check.h>

int main(int, char**, char**)
{
    CHECK_EQ(unlink("/d/f"), 0);
    checks_done();
    for (;;)
        pause();
}
