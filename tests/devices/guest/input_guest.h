// What the guest programs of the input devices share: a count of SIGIO.
#pragma once

#include <runtime/runtime.h>

namespace input_guest {

inline volatile int sigio_count;

inline void count_sigio(int)
{
    sigio_count = sigio_count + 1;
}

} // namespace input_guest
