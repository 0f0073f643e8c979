// What the power-cut workloads share: the volume on /data, each file's pattern, and the notes that tell
// the scenario what the volume must keep after a cut:
//
//     file VERSION DATA SIZE PATH   fsync of the file and of its directory confirmed it: SIZE bytes, the
//                                   first DATA of them the pattern of VERSION, the rest zeros
//     written VERSION FROM LENGTH PATH   comes before a file note of PATH, which then has LENGTH bytes
//                                   of the pattern from FROM on too
//     named VERSION SIZE PATH       fsync of its directory alone confirmed it: at most SIZE bytes, each
//                                   that of the pattern or zero
//     becomes VERSION SIZE PATH     a call is about to make PATH hold SIZE bytes of the pattern of
//                                   VERSION: until a file note of PATH, it holds what was confirmed or
//                                   those, whole
//     grows PATH                    the file is being appended to; what it held stays its beginning
//     dir PATH                      fsync of its parent confirmed the directory
//     link VERSION LENGTH PATH      a symbolic link to the LENGTH characters of `link_target`
//     drop PATH                     what is about to change PATH, and anything under it, may go
//     moving OLD NEW                what is under OLD may be found under NEW instead
//     moved OLD NEW                 and now it is under NEW
//
// Another process may run between two notes, and the power go then: what one note confirms stands alone.
// A note that confirms comes after the fsync, or the synchronous write, that returned; one that drops comes
// before the call that changes the name or the bytes. Paths are the volume's own, from its root, and end
// the line; the two of a move hold no blank.
#pragma once

#include "campaign.h"

namespace cut {

constexpr const char* volume = "/data";

inline char byte_of(u32 version, u32 at)
{
    return static_cast<char>((at * 131 + version * 29 + (at >> 9)) % 251);
}

// The target of a symbolic link, a path of short components.
inline char link_target_byte(u32 version, u32 at)
{
    return at % 9 == 8 ? '/' : static_cast<char>('a' + (at * 7 + version) % 26);
}

inline void say(const char* format, ...)
{
    static char line[256];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    NOTE(line);
}

// The path on the mounted volume. The last two stay valid, for the calls that take two.
inline const char* at(const char* path)
{
    static char full[2][160];
    static int last;
    last ^= 1;
    snprintf(full[last], sizeof full[last], "%s%s", volume, path);
    return full[last];
}

// Writes the pattern of `version` for the file's bytes from `from` on, at the descriptor's offset.
inline void put_pattern(int fd, u32 version, u32 from, u32 length)
{
    static char chunk[4096];
    while (length > 0) {
        u32 part = length < sizeof chunk ? length : sizeof chunk;
        for (u32 i = 0; i < part; i++)
            chunk[i] = byte_of(version, from + i);
        if (!CHECK_EQ(write(fd, chunk, part), ssize_t(part)))
            return;
        from += part;
        length -= part;
    }
}

// A new file with `length` bytes of the pattern, left open.
inline int create(const char* path, u32 version, u32 length)
{
    int fd = open(at(path), O_CREAT | O_TRUNC | O_RDWR, 0644);
    CHECK_GE(fd, 0);
    put_pattern(fd, version, 0, length);
    return fd;
}

inline bool sync_file(int fd)
{
    return CHECK_EQ(fsync(fd), 0);
}

inline bool sync_directory(const char* path)
{
    int fd = open(at(path), O_RDONLY | O_DIRECTORY);
    CHECK_GE(fd, 0);
    bool synced = CHECK_EQ(fsync(fd), 0);
    close(fd);
    return synced;
}

// Mounts the volume, tells the scenario, and gives whether it is ext2.
inline bool start()
{
    soak::volume_type type = soak::read_volume_type();
    soak::mount_volume(type, volume);
    NOTE("mounted");
    return strcmp(type.name, "ext2") == 0;
}

[[noreturn]] inline void finish()
{
    CHECK_EQ(umount(volume), 0);
    NOTE("workload done");
    checks_done();
    for (;;)
        pause();
}

} // namespace cut
