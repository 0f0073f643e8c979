// Costs of the kernel's hot paths, measured on the costs driver of tests/arch.
#include "bench.h"

#include <arch/costs.h>

namespace {

using namespace bench;

const costs::probe& measured()
{
    static costs::probe probe;
    static bool done = false;
    if (done)
        return probe;
    done = true;
    elf_file image(bench::build_folder() / "tests/arch/drivers/costs.elf");
    auto handheld = std::make_unique<machine>();
    kernel_monitor monitor(*handheld, image);
    handheld->cpu.on_host_call = [] { return true; };
    probe.attach(*handheld, monitor.view);
    handheld->load(image, {"root=/dev/hdc", "rw"});
    monitor.run_until(60s);
    if (handheld->ended() != ending::powered_off || probe.spans.size() != costs::span_count ||
        probe.refills.empty())
        throw std::runtime_error("the costs driver did not finish: " + monitor.report());
    return probe;
}

constexpr double page_bytes = page_size;

} // namespace

BENCH_COST("TLB refill", "a refill", at_most(24), 0)
{
    u64 worst = 0;
    for (u64 refill : measured().refills)
        worst = std::max(worst, refill);
    return double(worst);
}

BENCH_COST("aligned 4 KB memcpy", "a byte", at_most(0.56), copy_floor)
{
    return double(measured().cost(costs::memcpy_4k)) / page_bytes;
}

// The routine that copies from and to programs, here between two kernel buffers, with no fault to catch.
BENCH_COST("aligned 4 KB user-copy routine, kernel to kernel", "a byte", at_most(0.56), copy_floor)
{
    return double(measured().cost(costs::copy_user_4k)) / page_bytes;
}

BENCH_COST("checksum of 4 KB", "a byte", at_most(1.15), 0)
{
    return double(measured().cost(costs::checksum_4k)) / page_bytes;
}
