// For guest programs: writes a file's pattern in pieces until the volume refuses one.
#pragma once

#include <runtime/runtime.h>
#include <support/check.h>

// Writes to `fd` until a write fails with ENOSPC or `most` bytes are in, and gives the bytes that the
// writes reported. `next_length(written)` sizes each piece, at most `room` bytes, and `byte(at)` gives the
// pattern's byte at each position of the file.
template <typename Length, typename Byte>
u32 write_until_full(int fd, char* piece, u32 room, u32 most, Length next_length, Byte byte)
{
    u32 written = 0;
    while (written < most) {
        u32 length = next_length(written);
        if (length > room)
            length = room;
        if (length > most - written)
            length = most - written;
        for (u32 i = 0; i < length; i++)
            piece[i] = byte(written + i);
        long result = write(fd, piece, length);
        if (result < 0) {
            CHECK_EQ(errno, ENOSPC);
            break;
        }
        if (!CHECK_GT(result, 0) || !CHECK_LE(result, static_cast<long>(length)))
            break;
        written += static_cast<u32>(result);
    }
    return written;
}
