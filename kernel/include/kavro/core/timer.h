// The tick count, and calls made at a given tick.
//
// Timer functions run in the timer bottom half, with interrupts on, and must not sleep. A timer may be
// added, changed or deleted from any context, its own function included.
#pragma once

#include <kavro/abi/time.h>
#include <kavro/core/callback.h>
#include <kavro/lib/list.h>
#include <kavro/lib/math.h>

// Ticks since boot. It wraps: compare with `time_after` and its kin.
extern volatile u32 jiffies;

struct kernel_timer {
    hash_link link = {};
    u32 expires = 0;
    void (*function)(void* data) = nullptr;
    void* data = nullptr;

    bool pending() const { return link.linked(); }
};

// Sets up an idle timer that will call `Function(owner)`.
template <auto Function, typename T>
void timer_init(kernel_timer& timer, T& owner)
{
    static_assert(requires { Function(owner); });
    timer = {.function = calling<Function>, .data = &owner};
}

// The timer must be idle, with `expires` set.
void add_timer(kernel_timer& timer);

// These two tell whether the timer was pending.
bool mod_timer(kernel_timer& timer, u32 expires);
bool del_timer(kernel_timer& timer);

// The old-style timers: fixed slots, armed by their bit in `timer_active`.
enum class timer_slot : u8 { console_blank = 0, serial_poll = 2 };

struct slot_timer {
    u32 expires;
    void (*function)();
};

inline constexpr size_t timer_slot_count = 32;
extern slot_timer timer_table[timer_slot_count];
extern u32 timer_active;

void arm_timer_slot(timer_slot slot, u32 expires, void (*function)());
void disarm_timer_slot(timer_slot slot);
