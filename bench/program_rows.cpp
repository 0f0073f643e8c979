// Costs of what programs do, measured by scenarios of the tests on guest programs that mark where each
// operation starts and ends; the scenarios record what lay between, and these rows read it.
#include "bench.h"

namespace {

using namespace bench;

// Runs each scenario once, however many of its values are shown.
double recorded(std::string_view folder, std::string_view scenario, const std::string& value)
{
    static std::map<std::string, std::map<std::string, double>> runs;
    std::string key = std::string(folder) + "/" + std::string(scenario);
    auto found = runs.find(key);
    if (found == runs.end())
        found = runs.emplace(key, run_scenario(folder, scenario)).first;
    auto entry = found->second.find(value);
    if (entry == found->second.end())
        throw std::runtime_error(key + " recorded no " + value);
    return entry->second;
}

constexpr const char* process_costs = "process_costs.of_calls_touches_and_forks";
constexpr const char* file_costs = "scenario.costs_of_cached_reads_and_new_programs";
constexpr const char* pipe_costs = "scenario.costs_of_stat_and_pipes";

} // namespace

BENCH_COST("getpid, from syscall to return", "a call", at_most(130), 0)
{
    return recorded("process", process_costs, "getpid");
}

BENCH_COST("first touch of an anonymous page", "a page", at_most(2600), 0)
{
    return recorded("process", process_costs, "first_touch");
}

// A child that exits at once, of a program that has touched none of its pages since it started.
BENCH_COST("fork, exit and wait of a small program", "a child", at_most(30000), 0)
{
    return recorded("process", process_costs, "fork_exit_wait");
}

// What a page that the parent has touched adds: its entry is copied and write-protected at the fork, and
// dropped again when the child exits.
BENCH_COST("fork: each page the parent had touched", "a page", at_most(60), 0)
{
    return recorded("process", process_costs, "fork_per_page");
}

BENCH_COST("exit and wait: each page the parent had touched", "a page", at_most(100), 0)
{
    return recorded("process", process_costs, "exit_per_page");
}

BENCH_COST("fork, exec, exit and wait", "a program", at_most(200000), 0)
{
    return recorded("vfs", file_costs, "fork_exec_exit_wait");
}

BENCH_COST("read of a cached file in 64 KB calls", "a byte", at_most(0.75), copy_floor)
{
    return recorded("vfs", file_costs, "cached_read_per_byte");
}

// A writer and a reader: into the pipe's page and out of it again.
BENCH_COST("pipe between two processes", "a byte", at_most(1.8), 2 * copy_floor)
{
    return recorded("vfs", pipe_costs, "pipe_per_byte");
}

// The same copies without the switches between writer and reader.
BENCH_COST("pipe written and read by one process", "a byte", no_target, 2 * copy_floor)
{
    return recorded("vfs", pipe_costs, "pipe_alone_per_byte");
}

BENCH_COST("one-byte pipe round trip between two processes", "a trip", at_most(3000), 0)
{
    return recorded("vfs", pipe_costs, "round_trip");
}

BENCH_COST("stat of a cached three-component path", "a call", at_most(2000), 0)
{
    return recorded("vfs", pipe_costs, "stat");
}

// From the drive's 16-bit data port into the page cache, a load and a store for every two bytes; from there
// a copy to the program; and an interrupt for each 512-byte sector, at least the read of the drive's status
// that acknowledges it and the `eret`.
constexpr double port_read_floor = 1.0;
constexpr double interrupt_floor = 2;

BENCH_COST("cold sequential read of a file on the card", "a byte", at_most(4.5),
           port_read_floor + copy_floor + interrupt_floor / 512)
{
    return recorded("block", "scenario.cost_of_a_cold_sequential_read", "cold_read_per_byte");
}

BENCH_COST("console: a long write drawn without scrolling", "a character", at_most(400), 0)
{
    return recorded("console", "pixels.cost_of_a_long_write", "per_character");
}

// One way, within one process: into the kernel with the checksum summed on the way, and out to the receiving
// socket with a plain copy, since lo marks what it carries as checked.
BENCH_COST("UDP: 1 KB datagram sent and read back by one process", "a datagram", no_target,
           1024 * (checksum_copy_floor + copy_floor))
{
    return recorded("ipv4", "scenario.cost_of_udp_datagrams", "udp_datagram");
}
