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

} // namespace

BENCH_ROW("TLB refill (at most 24)")
{
    return measured().refills.front();
}

BENCH_ROW("aligned 4 KB memcpy (at most 2293: 0.56 a byte)")
{
    return measured().cost(costs::memcpy_4k);
}

BENCH_ROW("aligned 4 KB copy from a program (at most 2293)")
{
    return measured().cost(costs::copy_user_4k);
}

BENCH_ROW("checksum of 4 KB (at most 4710: 1.15 a byte)")
{
    return measured().cost(costs::checksum_4k);
}
