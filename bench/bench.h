// The table of costs that `./kavro bench` prints: each row is one guest operation and the instructions that
// the board really executed for it. A file of this folder adds its rows with BENCH_ROW:
//
//     BENCH_ROW("pipe: write and read 1 byte")
//     {
//         ...boot, run, and give the instructions of one operation
//     }
#pragma once

#include <board/debug/kernel_monitor.h>
#include <board/host/files.h>

#include <functional>
#include <string>

namespace bench {

using namespace board;

struct row {
    std::string name;
    std::function<u64()> measure;
};

std::vector<row>& rows();

struct adds_row {
    adds_row(std::string name, std::function<u64()> measure) { rows().push_back({std::move(name), measure}); }
};

#define BENCH_ROW_AT(line, name)                                                                             \
    static board::u64 bench_measure_##line();                                                                \
    static const bench::adds_row bench_row_##line{name, bench_measure_##line};                               \
    static board::u64 bench_measure_##line()
#define BENCH_ROW_NAMED(line, name) BENCH_ROW_AT(line, name)
#define BENCH_ROW(name) BENCH_ROW_NAMED(__LINE__, name)

// The build's folder, where the images are.
fs::path build_folder();

// Boots a bare-metal program from tests/board/bare/ with the boot options, runs it to its end and gives the
// instructions it executed.
struct bare_run {
    u64 instructions;
    double host_seconds;
};
bare_run run_bare(std::string_view name, const std::vector<std::string>& options = {});

} // namespace bench
