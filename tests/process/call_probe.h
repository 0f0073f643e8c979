// Counting the instructions of system calls on the board: from the `syscall` instruction to the `eret` that
// returns to the program, both included. A call that an interrupt or another exception cuts into is not
// counted.
#pragma once

#include <board/debug/kernel_view.h>
#include <board/machine.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace costs {

using namespace board;

struct call_probe {
    static constexpr u32 general_vector = 0x80000180;
    static constexpr u32 eret_instruction = 0x42000018;

    // The watches that attach sets keep this probe's address.
    call_probe() = default;
    call_probe(const call_probe&) = delete;
    call_probe& operator=(const call_probe&) = delete;

    std::vector<u64> calls;
    // Whether the call returning now is one to count. It may look at the call's number, at what it returns
    // and at the way it returns: the entry's fast way, or the common return path that calls needing the
    // whole frame take, and every call after which the task is rescheduled or signalled.
    std::function<bool()> counting = [this] { return !slow; };
    u32 number = 0;
    u32 result = 0;
    bool slow = false;
    u64 raised = 0;
    bool in_call = false;

    // After the image is loaded.
    void attach(processor& cpu, const kernel_view& view)
    {
        const elf_file::symbol* entry = view.image().find("syscall_entry");
        u32 fast_return = first_eret(view, "syscall_entry");
        u32 slow_return = first_eret(view, "exception_return");
        if (!entry || !fast_return || !slow_return)
            throw std::runtime_error("the image has no system-call entry and returns");
        cpu.watch(general_vector, [this, &cpu] {
            raised = cpu.instructions();
            in_call = false;
        });
        cpu.watch(entry->address, [this, &cpu] {
            in_call = true;
            number = cpu.r[reg::v0];
        });
        auto returning = [this, &cpu](bool by_common_path) {
            result = cpu.r[reg::v0];
            slow = by_common_path;
            if (in_call && counting())
                calls.push_back(cpu.instructions() - raised + 2);
            in_call = false;
        };
        cpu.watch(fast_return, [returning] { returning(false); });
        cpu.watch(slow_return, [returning] { returning(true); });
    }

    // The usual cost, unmoved by the odd call that a tick or a cache miss made dearer.
    u64 median() const
    {
        std::vector<u64> sorted = calls;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2];
    }

private:
    static u32 first_eret(const kernel_view& view, std::string_view routine)
    {
        const elf_file::symbol* found = view.image().find(std::string(routine));
        for (u32 at = found ? found->address : 0; found && at < found->address + found->size; at += 4)
            if (view.read(at) == eret_instruction)
                return at;
        return 0;
    }
};

} // namespace costs
