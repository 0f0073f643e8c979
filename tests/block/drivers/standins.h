// Stand-ins for kernel services that a test image may still lack. The kernel's own, where it has them,
// take their place.
#pragma once

#include <asm/thread_state.h>
#include <kavro/abi/sched.h>
#include <kavro/core/sched.h>
#include <kavro/core/signal.h>

[[gnu::weak]] void recalc_sigpending(task&) {}
[[gnu::weak]] bool rm_sig_from_queue(int, task&)
{
    return false;
}
[[gnu::weak]] void flush_signals(task&) {}
[[gnu::weak]] void reset_signal_handlers(task&) {}
[[gnu::weak]] int dequeue_signal(const signal_set&, signal_info&)
{
    return 0;
}

// A task that has used up its time slice and is woken while the processor idles does not get it back
// until some other task is scheduled. This one is, at every tick.
inline int ticker(void*)
{
    for (;;)
        sleep_ticks(1);
}

inline void start_ticker()
{
    kernel_thread(ticker, nullptr, CLONE_FS | CLONE_FILES | CLONE_SIGHAND);
}
