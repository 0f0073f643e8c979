// Turning interrupts off and on. With one processor and a kernel that is never preempted, a section
// with interrupts off is an atomic one.
#pragma once

#include <kavro/lib/types.h>

inline constexpr u32 status_interrupt_enable = 0x1;

inline u32 read_status()
{
    u32 status;
    asm volatile("mfc0 %0, $12" : "=r"(status));
    return status;
}

// The new value is in force for the instruction that follows.
inline void write_status(u32 status)
{
    asm volatile("mtc0 %0, $12; nop; nop" : : "r"(status) : "memory");
}

inline void irq_enable()
{
    asm volatile("mtc0 %0, $12" : : "r"(read_status() | status_interrupt_enable) : "memory");
}

// Turns interrupts off and returns what `irq_restore` needs.
[[nodiscard]] inline u32 irq_save()
{
    u32 status = read_status();
    write_status(status & ~status_interrupt_enable);
    return status;
}

inline void irq_disable()
{
    (void)irq_save();
}

// Only the enable bit comes back: the mask bits may have changed meanwhile, and stay as they are.
inline void irq_restore(u32 saved)
{
    write_status((read_status() & ~status_interrupt_enable) | (saved & status_interrupt_enable));
}

// Interrupts are off while it lives, and afterwards as they were before.
class [[nodiscard]] irq_guard : pinned {
public:
    irq_guard() : saved_(irq_save()) {}
    ~irq_guard() { irq_restore(saved_); }

private:
    u32 saved_;
};
