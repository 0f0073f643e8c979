// Helpers of the block test drivers, and stand-ins for kernel services that a test image may still
// lack. The kernel's own, where it has them, take their place.
#pragma once

#include <asm/thread_state.h>
#include <kavro/abi/sched.h>
#include <kavro/core/sched.h>

[[gnu::weak]] bool is_swap_device(dev_t)
{
    return false;
}

// A task that has used up its time slice and is woken while the processor idles does not always get
// the processor soon. This one makes the scheduler run at every tick.
inline int ticker(void*)
{
    for (;;)
        sleep_ticks(1);
}

inline void start_ticker()
{
    kernel_thread(ticker, nullptr, CLONE_FS | CLONE_FILES | CLONE_SIGHAND);
}
