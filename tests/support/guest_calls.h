// Small words for guest programs: a call's result with its error as a number, a call that failed with a
// given error, and sleeps in milliseconds.
#pragma once

#include <runtime/runtime.h>

// A call's result, or its failure as the negative error number, for checks that name the error.
inline long outcome(long result)
{
    return result < 0 ? -errno : result;
}

// Whether a call of the runtime's, which reports through errno, failed with `error`.
inline bool failed_with(long result, int error)
{
    return result == -1 && errno == error;
}

// A signal may cut the sleep short.
inline void sleep_ms(long milliseconds)
{
    timespec span = {milliseconds / 1000, (milliseconds % 1000) * 1'000'000};
    nanosleep(&span, nullptr);
}

// Sleeps the whole span, however many signals come.
inline void sleep_ms_whole(long milliseconds)
{
    timespec span = {milliseconds / 1000, (milliseconds % 1000) * 1'000'000};
    while (nanosleep(&span, &span) < 0 && errno == EINTR) {
    }
}
