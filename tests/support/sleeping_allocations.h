// Watches, as a debugger would, every object allocation that may sleep, and keeps the backtrace of each
// one made where no sleep is allowed: with interrupts off, inside an exception, or from a handler or a
// bottom half. The allocator itself only complains when a cache must grow; this sees every call.
//
// The boot allocates with interrupts off before it has any task to sleep, so the watch is armed by the
// test, once the boot is over.
#pragma once

#include "scenario.h"

#include <set>

class sleeping_allocation_watch {
public:
    explicit sleeping_allocation_watch(scenario& on) : on_(on)
    {
        static constexpr u32 may_sleep = 0x1; // the allocator's word for a caller that may sleep
        processor& cpu = on.handheld().cpu;
        const kernel_view& view = on.view();
        u32 handlers = view.address_of("irq_nesting"), bottom_halves = view.address_of("bh_disable_count");
        cpu.watch(view.address_of("kmem_cache_alloc"), [this, &cpu, &view, handlers, bottom_halves] {
            if (!armed || !(cpu.r[reg::a1] & may_sleep))
                return;
            bool interrupts_off = !status::takes_interrupts(cpu.control(cop0::status));
            bool in_handler = view.read<s32>(handlers) != 0 || view.read<s32>(bottom_halves) != 0;
            if (interrupts_off || in_handler)
                record(interrupts_off ? "with interrupts off" : "in a handler or bottom half");
        });
    }

    bool armed = false;

    // Each distinct way in, once: where it was made and the calls that led there.
    const std::vector<std::string>& found() const { return found_; }

private:
    void record(const char* where)
    {
        std::string text = std::string("a sleeping allocation ") + where + ":\n";
        for (u32 address : on_.view().backtrace())
            text += "  " + on_.view().image().describe(address) + "\n";
        if (seen_.insert(text).second)
            found_.push_back(text);
    }

    scenario& on_;
    std::set<std::string> seen_;
    std::vector<std::string> found_;
};
