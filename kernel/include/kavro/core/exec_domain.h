// Execution domains: whose conventions a program follows, chosen by the low byte of its personality.
#pragma once

#include <kavro/lib/types.h>

struct module;

inline constexpr u32 personality_native = 0;
inline constexpr u32 personality_svr4 = 0x4000001;
inline constexpr u32 personality_sticky_timeouts = 0x4000000;
inline constexpr u32 personality_domain_mask = 0xff;
// Asked for instead of a personality, the call only tells the current one.
inline constexpr u32 personality_query = 0xffffffff;

struct exec_domain {
    const char* name = nullptr;
    void (*lcall7_handler)(int segment, void* arguments) = nullptr; // the call gate of foreign programs
    u8 lowest_personality = 0;
    u8 highest_personality = 0;
    const u32* signal_map = nullptr;
    const u32* inverse_signal_map = nullptr;
    module* owner = nullptr;
    exec_domain* next = nullptr;
};

extern exec_domain native_exec_domain;

// Pins the owner of the domain that it returns.
exec_domain* lookup_exec_domain(u32 personality);

// Moves the current task, and its pin, to the personality's domain. 0, or -EINVAL with nothing changed.
int set_personality(u32 personality);

int register_exec_domain(exec_domain* domain);
int unregister_exec_domain(exec_domain* domain);

// The text of /proc/execdomains.
int format_exec_domains(char* page);
