// Stand-ins for the few routines that the daemons started before a driver's checks call and that the
// kernel may not have yet. Each yields to the kernel's own as soon as that exists.
#pragma once

#include <kavro/core/signal.h>

[[gnu::weak]] void flush_signals(task&) {}
[[gnu::weak]] void recalc_sigpending(task& owner)
{
    owner.signal_pending = 0;
}
