// For guest programs: a call's result, or its failure as the negative error number.
#pragma once

#include <runtime/runtime.h>

inline long outcome(long result)
{
    return result < 0 ? -errno : result;
}
