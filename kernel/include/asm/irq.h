// Interrupt sources and their handlers.
//
// A source is masked while its handlers run, so none is entered twice. Masking does not nest.
#pragma once

#include <asm/irqflags.h>
#include <kavro/lib/flags.h>

struct exception_frame;

// The processor's eight lines, the control unit's two levels of 16 sources, and the 32 GIU pins.
inline constexpr int first_level1_irq = 8;
inline constexpr int first_level2_irq = 24;
inline constexpr int first_giu_irq = 40;
inline constexpr int irq_count = 72;

enum class irq_flag : u32 {
    shared = 0x02000000,
    sample_randomness = 0x10000000,
    fast = 0x20000000, // the handler runs with interrupts off
};
FLAG_ENUM(irq_flag);

using irq_handler = void(int irq, void* dev_id, exception_frame& interrupted);

struct irqaction {
    irq_handler* handler = nullptr;
    ::flags<irq_flag> flags = {};
    u32 mask = 0;
    const char* name = nullptr;
    void* dev_id = nullptr;
    irqaction* next = nullptr;
};

// 0, -EINVAL, -ENOMEM or -EBUSY. May sleep.
int request_irq(unsigned irq, irq_handler* handler, flags<irq_flag> how, const char* name, void* dev_id);
void free_irq(unsigned irq, void* dev_id);

// For a record that lives for ever. 0 or -EBUSY.
int install_irq_action(unsigned irq, irqaction& action);

void disable_irq(unsigned irq);
void enable_irq(unsigned irq);

// A driver makes its device interrupt between these two. The answer is the source that fired, 0 for none,
// or the lowest one negated when there were several.
u32 probe_irq_on();
int probe_irq_off(u32 cookie);

// Interrupts for which no source was found.
extern u32 spurious_irq_count;

// The text of /proc/interrupts.
int format_interrupts(char* page);

void vr41xx_irq_init();
