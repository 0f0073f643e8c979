// For guest programs: a whole file, or as much of it as fits, read into a buffer as one string.
#pragma once

#include <runtime/runtime.h>

// Ends the text with a NUL; gives its length, or -1 with the text empty when the file does not open.
inline long read_whole(const char* path, char* text, size_t size)
{
    text[0] = 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long length = 0;
    for (long got; length + 1 < long(size) && (got = read(fd, text + length, size - 1 - length)) > 0;)
        length += got;
    close(fd);
    text[length] = 0;
    return length;
}

template <size_t size>
long read_whole(const char* path, char (&text)[size])
{
    return read_whole(path, text, size);
}
