// The scalar types in which the kernel and its programs talk to each other.
#pragma once

using u8 = unsigned char;
using u16 = unsigned short;
using u32 = unsigned int;
using u64 = unsigned long long;
using s8 = signed char;
using s16 = short;
using s32 = int;
using s64 = long long;

using size_t = __SIZE_TYPE__;
using ssize_t = int;
using ptrdiff_t = __PTRDIFF_TYPE__;
using uintptr_t = unsigned long;

using pid_t = int;
using uid_t = u32;
using gid_t = u32;
using mode_t = u32;
using ino_t = unsigned long;
using nlink_t = u32;
using off_t = long;
using loff_t = s64;
using time_t = long;
using clock_t = long;

// A device number: the major number in the high byte, the minor number in the low byte.
using dev_t = u16;

constexpr dev_t make_dev(unsigned major, unsigned minor)
{
    return static_cast<dev_t>(major << 8 | minor);
}

constexpr unsigned major_of(dev_t device)
{
    return device >> 8;
}

constexpr unsigned minor_of(dev_t device)
{
    return device & 0xff;
}

#define offsetof(type, member) __builtin_offsetof(type, member)

// A pointer inside a record that a program hands over: plain to the program, untrusted to the kernel.
#ifdef KAVRO_KERNEL
template <typename T>
class user_ptr;

template <typename T>
using abi_ptr = user_ptr<T>;
#else
template <typename T>
using abi_ptr = T*;
#endif
