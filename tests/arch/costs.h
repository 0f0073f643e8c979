// Counting the instructions of a few hot paths on the board: the TLB refill, from its vector to its eret,
// and the spans that the costs driver marks out, less an empty span.
#pragma once

#include <board/debug/kernel_view.h>
#include <board/machine.h>

#include <vector>

namespace costs {

using namespace board;

inline constexpr u32 refill_vector = 0x80000000;
inline constexpr u32 eret_instruction = 0x42000018;

// The spans that the driver measures, in its order.
enum span : size_t { empty, memcpy_4k, copy_user_4k, checksum_4k, span_count };

struct probe {
    std::vector<u64> spans;   // instructions between the markers
    std::vector<u64> refills; // instructions of each refill
    u64 span_start = 0;
    u64 refill_start = 0;
    bool eret_watched = false;

    void attach(machine& handheld, const kernel_view& view)
    {
        processor& cpu = handheld.cpu;
        cpu.watch(view.address_of("cost_mark_begin"), [this, &cpu] { span_start = cpu.instructions(); });
        cpu.watch(view.address_of("cost_mark_end"),
                  [this, &cpu] { spans.push_back(cpu.instructions() - span_start); });
        cpu.watch(refill_vector, [this, &cpu, &view] {
            refill_start = cpu.instructions();
            if (eret_watched)
                return;
            eret_watched = true;
            for (u32 at = refill_vector; at < refill_vector + 128; at += 4) {
                if (view.read(at) == eret_instruction) {
                    cpu.watch(at, [this, &cpu] { refills.push_back(cpu.instructions() - refill_start + 1); });
                    break;
                }
            }
        });
    }

    // What a span costs beyond the markers themselves.
    u64 cost(span which) const { return spans.at(which) - spans.at(empty); }
};

} // namespace costs
