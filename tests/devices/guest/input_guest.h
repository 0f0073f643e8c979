// What the guest programs of the input devices share: a count of SIGIO, and sleeps that signals do not
// cut short.
#pragma once

#include <runtime/runtime.h>

namespace input_guest {

inline volatile int sigio_count;

inline void count_sigio(int)
{
    sigio_count = sigio_count + 1;
}

inline void sleep_ms(long ms)
{
    timespec span = {ms / 1000, ms % 1000 * 1000000};
    while (nanosleep(&span, &span) < 0 && errno == EINTR) {
    }
}

} // namespace input_guest
