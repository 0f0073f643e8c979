// The bytes that the cut-sweep guests write, as the scenario expects them: file `salt`'s byte at `position`.
#pragma once

#include <runtime/runtime.h>
#include <support/check.h>

inline char pattern_byte(u32 position, u32 salt)
{
    return static_cast<char>('a' + (position * 7 + salt) % 26);
}

// Writes `length` bytes of the pattern, from `from` on, through `room`, which holds at least that many.
template <size_t size>
void write_pattern(char (&room)[size], int fd, u32 from, u32 length, u32 salt)
{
    for (u32 i = 0; i < length; i++)
        room[i] = pattern_byte(from + i, salt);
    CHECK_EQ(write(fd, room, length), static_cast<long>(length));
}
