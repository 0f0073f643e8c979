// The privileges into which the super-user's power is divided. Capability n is bit n of a set.
#pragma once

#include <kavro/abi/types.h>

enum class capability : u8 {
    chown = 0,
    dac_override = 1,
    dac_read_search = 2,
    fowner = 3,
    fsetid = 4,
    kill = 5,
    setgid = 6,
    setuid = 7,
    setpcap = 8,
    immutable = 9,
    net_bind_service = 10,
    net_admin = 12,
    net_raw = 13,
    ipc_lock = 14,
    sys_module = 16,
    sys_rawio = 17,
    sys_chroot = 18,
    sys_ptrace = 19,
    sys_admin = 21,
    sys_boot = 22,
    sys_nice = 23,
    sys_resource = 24,
    sys_time = 25,
    sys_tty_config = 26,
    mknod = 27,
};

constexpr u32 capability_bit(capability which)
{
    return 1u << static_cast<u8>(which);
}

inline constexpr u32 all_capabilities = 0xffffffff;
inline constexpr u32 file_system_capabilities = 0x1f; // chown to fsetid

inline constexpr u32 CAPABILITY_VERSION = 0x19980330;

struct capability_header {
    u32 version;
    pid_t pid;
};

struct capability_data {
    u32 effective;
    u32 permitted;
    u32 inheritable;
};
