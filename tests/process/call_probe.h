// Counting the instructions of system calls on the board: from the `syscall` instruction to the `eret` of
// the entry's fast way back to the program, both included. Calls that leave the slow way are not counted.
#pragma once

#include <board/debug/kernel_view.h>
#include <board/machine.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

namespace costs {

using namespace board;

struct call_probe {
    static constexpr u32 general_vector = 0x80000180;
    static constexpr u32 eret_instruction = 0x42000018;

    std::vector<u64> calls;
    std::function<bool()> counting = [] { return true; }; // whether a call now is one to count
    u64 raised = 0;
    bool in_call = false;

    // After the image is loaded.
    void attach(processor& cpu, const kernel_view& view)
    {
        const elf_file::symbol* entry = view.image().find("syscall_entry");
        u32 fast_return = 0;
        for (u32 at = entry ? entry->address : 0; entry && at < entry->address + entry->size; at += 4) {
            if (view.read(at) == eret_instruction) {
                fast_return = at;
                break;
            }
        }
        if (!fast_return)
            throw std::runtime_error("the image has no fast system-call return");
        cpu.watch(general_vector, [this, &cpu] {
            raised = cpu.instructions();
            in_call = false;
        });
        cpu.watch(entry->address, [this] { in_call = true; });
        cpu.watch(fast_return, [this, &cpu] {
            if (in_call && counting())
                calls.push_back(cpu.instructions() - raised + 2);
            in_call = false;
        });
    }

    // The usual cost, unmoved by the odd call that a tick or a cache miss made dearer.
    u64 median() const
    {
        std::vector<u64> sorted = calls;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2];
    }
};

} // namespace costs
