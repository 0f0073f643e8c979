// The table of costs that `./kavro bench` prints: each row is one cost, what the board really executed for
// it, the target it must meet and, where one exists, the floor that no implementation can go below. A file
// of this folder adds its rows with BENCH_COST:
//
//     BENCH_COST("pipe: write and read", "a byte", at_most(1.8), 1.0)
//     {
//         ...boot, run, and give the cost of one unit
//     }
#pragma once

#include <board/debug/kernel_monitor.h>
#include <board/host/files.h>

#include <functional>
#include <limits>
#include <map>
#include <string>

namespace bench {

using namespace board;

struct target {
    double bound = 0;
    bool at_least = false; // a throughput, say: more is better
    bool met_by(double measured) const { return at_least ? measured >= bound : measured <= bound; }
};

// The least a copy can cost a byte: a load and a store for each word.
constexpr double copy_floor = 0.5;

// The least a copy that sums the Internet checksum on the way can cost a byte: for each word a load, a store,
// the add and two more to keep its carry (an unsigned compare and its add), as the processor has no carry.
constexpr double checksum_copy_floor = 1.25;

// A cost that is shown for what it is, with nothing to meet.
constexpr target no_target = {std::numeric_limits<double>::max(), false};

constexpr target at_most(double bound)
{
    return {bound, false};
}
constexpr target at_least(double bound)
{
    return {bound, true};
}

struct row {
    std::string name;
    std::string unit;
    target goal;
    double floor;    // 0 where there is none
    bool host_timed; // depends on the host's speed, so not for a busy test machine
    std::function<double()> measure;
};

std::vector<row>& rows();

struct adds_row {
    adds_row(row added) { rows().push_back(std::move(added)); }
};

#define BENCH_ROW_AT(line, name, unit, goal, floor, timed)                                                   \
    static double bench_measure_##line();                                                                    \
    static const bench::adds_row bench_row_##line{{name, unit, goal, floor, timed, bench_measure_##line}};   \
    static double bench_measure_##line()
#define BENCH_ROW_NAMED(line, name, unit, goal, floor, timed)                                                \
    BENCH_ROW_AT(line, name, unit, goal, floor, timed)
#define BENCH_COST(name, unit, goal, floor) BENCH_ROW_NAMED(__LINE__, name, unit, goal, floor, false)
#define BENCH_HOST_TIMED(name, unit, goal) BENCH_ROW_NAMED(__LINE__, name, unit, goal, 0, true)

// The processor time of this thread, so that other work on a busy host does not count.
double thread_seconds();

// The build's folder, where the images are.
fs::path build_folder();

// Boots a bare-metal program from tests/board/bare/ with the boot options, runs it to its end and gives the
// instructions it executed and the host's processor time that took.
struct bare_run {
    u64 instructions;
    double host_seconds;
};
bare_run run_bare(std::string_view name, const std::vector<std::string>& options = {});

// Runs one scenario of the tests, which measures a cost on a guest program, and gives the values that it
// recorded, by name.
std::map<std::string, double> run_scenario(std::string_view folder, std::string_view name);

} // namespace bench
