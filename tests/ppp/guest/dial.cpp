// Runs as init: starts pppd on the serial line, with the options of the first line of /etc/pppd.options,
// and waits for it to report the link up as that file's second line says.
#include <runtime/runtime.h>
#include <support/check.h>

#include "ppp_guest.h"

int main(int, char**, char**)
{
    ppp_guest::bring_the_link_up();
    checks_done(0);
    for (;;)
        pause();
}
