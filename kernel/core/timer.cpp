// Kernel timers: a wheel of five levels, and the 32 old-style slots.
//
// Level 1 has a slot for each of the next 256 ticks; each further level covers 64 times the span of the
// one below, and its slots move down a level whenever the level below has gone once round. The wheel
// and the slot mask change with interrupts off; timer functions run with them on, off the wheel.
#include "run_queue.h"
#include "timer_wheel.h"
#include <asm/irqflags.h>
#include <kavro/core/log.h>
#include <kavro/core/timer.h>

namespace {

constexpr unsigned first_level_bits = timer_first_level_bits;
constexpr unsigned level_bits = timer_level_bits;
constexpr unsigned level_count = timer_level_count;

timer_chain first_slots[1 << first_level_bits];
timer_chain upper_slots[level_count - 1][1 << level_bits];

timer_chain& slot_for(u32 expires)
{
    u32 ahead = expires - timer_wheel_time;
    if (ahead < 1u << first_level_bits)
        return first_slots[expires & ((1 << first_level_bits) - 1)];
    for (unsigned level = 1; level < level_count - 1; level++) {
        unsigned shift = first_level_bits + level * level_bits;
        if (ahead < 1u << shift)
            return upper_slots[level - 1][(expires >> (shift - level_bits)) & ((1 << level_bits) - 1)];
    }
    if (static_cast<s32>(ahead) < 0)
        return first_slots[timer_wheel[0].index];
    return upper_slots[level_count - 2][expires >> (first_level_bits + (level_count - 2) * level_bits)];
}

void insert(kernel_timer& timer)
{
    slot_for(timer.expires).push_front(timer);
}

// Moves the timers of one upper level's current slot down, and tells whether that level went round.
bool cascade(timer_vector& level)
{
    timer_chain& slot = level.slots[level.index];
    while (kernel_timer* moved = slot.first()) {
        timer_chain::remove(*moved);
        insert(*moved);
    }
    level.index = (level.index + 1) & (level.size - 1);
    return level.index == 1;
}

// Each armed slot is looked at once, so a walk ends whatever slots are armed.
void run_old_timers()
{
    for (u32 armed = read_once(timer_active); armed != 0; armed &= armed - 1) {
        unsigned slot = __builtin_ctz(armed);
        u32 bit = 1u << slot;
        void (*function)() = nullptr;
        {
            irq_guard guard;
            if ((timer_active & bit) && time_after_eq(jiffies, timer_table[slot].expires)) {
                timer_active &= ~bit;
                function = timer_table[slot].function;
            }
        }
        if (function)
            function();
    }
}

} // namespace

constinit timer_vector timer_wheel[timer_level_count] = {
    {0, 1 << first_level_bits, first_slots}, {0, 1 << level_bits, upper_slots[0]},
    {0, 1 << level_bits, upper_slots[1]},    {0, 1 << level_bits, upper_slots[2]},
    {0, 1 << level_bits, upper_slots[3]},
};

volatile u32 jiffies;
u32 timer_wheel_time;
slot_timer timer_table[timer_slot_count];
u32 timer_active;

void add_timer(kernel_timer& timer)
{
    irq_guard guard;
    if (timer.pending()) {
        printk("bug: kernel timer added twice at %p.\n", __builtin_return_address(0));
        return;
    }
    insert(timer);
}

bool mod_timer(kernel_timer& timer, u32 expires)
{
    irq_guard guard;
    bool was_pending = timer.pending();
    timer_chain::remove(timer);
    timer.expires = expires;
    insert(timer);
    return was_pending;
}

bool del_timer(kernel_timer& timer)
{
    irq_guard guard;
    bool was_pending = timer.pending();
    timer_chain::remove(timer);
    return was_pending;
}

void arm_timer_slot(timer_slot slot, u32 expires, void (*function)())
{
    irq_guard guard;
    timer_table[to_underlying(slot)] = {expires, function};
    timer_active |= 1u << to_underlying(slot);
}

void disarm_timer_slot(timer_slot slot)
{
    irq_guard guard;
    timer_active &= ~(1u << to_underlying(slot));
}

void run_timer_wheel()
{
    irq_guard guard;
    while (time_after_eq(jiffies, timer_wheel_time)) {
        timer_vector& first = timer_wheel[0];
        if (first.index == 0) {
            for (unsigned level = 1; level < level_count && cascade(timer_wheel[level]); level++) {
            }
        }
        timer_chain& due = first.slots[first.index];
        while (kernel_timer* timer = due.first()) {
            timer_chain::remove(*timer);
            void (*function)(void*) = timer->function;
            void* data = timer->data;
            irq_enable();
            function(data);
            irq_disable();
        }
        timer_wheel_time++;
        first.index = (first.index + 1) & (first.size - 1);
    }
}

// The old-style timers first.
void run_timers()
{
    run_old_timers();
    run_timer_wheel();
}
