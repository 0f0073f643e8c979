// How ioctl requests are numbered, and the requests that work on any kind of file.
//
// A request holds, from the top: three direction bits, 13 bits of argument size, a group and a number.
// The oldest requests are a bare group and number.
#pragma once

#include <kavro/abi/types.h>

inline constexpr unsigned IOC_NONE = 0x20000000;
inline constexpr unsigned IOC_READ = 0x40000000;  // the program reads the argument
inline constexpr unsigned IOC_WRITE = 0x80000000; // the program has written it

constexpr unsigned ioctl_request(unsigned direction, unsigned group, unsigned number, size_t size)
{
    return direction | size << 16 | group << 8 | number;
}

constexpr unsigned ioctl_none(unsigned group, unsigned number)
{
    return ioctl_request(IOC_NONE, group, number, 0);
}

template <typename T>
constexpr unsigned ioctl_read(unsigned group, unsigned number)
{
    return ioctl_request(IOC_READ, group, number, sizeof(T));
}

template <typename T>
constexpr unsigned ioctl_write(unsigned group, unsigned number)
{
    return ioctl_request(IOC_WRITE, group, number, sizeof(T));
}

template <typename T>
constexpr unsigned ioctl_read_write(unsigned group, unsigned number)
{
    return ioctl_request(IOC_READ | IOC_WRITE, group, number, sizeof(T));
}

constexpr size_t ioctl_size(unsigned request)
{
    return request >> 16 & 0x1fff;
}

constexpr unsigned ioctl_group(unsigned request)
{
    return request >> 8 & 0xff;
}

constexpr unsigned ioctl_number(unsigned request)
{
    return request & 0xff;
}

inline constexpr unsigned FIOCLEX = 0x6601;
inline constexpr unsigned FIONCLEX = 0x6602;
inline constexpr unsigned FIOASYNC = 0x667d;
inline constexpr unsigned FIONBIO = 0x667e;
inline constexpr unsigned FIONREAD = 0x467f;
inline constexpr unsigned FIBMAP = ioctl_none(0, 1);
inline constexpr unsigned FIGETBSZ = ioctl_none(0, 2);
