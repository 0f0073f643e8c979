// The board's own speed: the integer workload on the board against the same code on the host.
#include "bench.h"

#include "board/workload.h"

#include <memory>

namespace {

constexpr unsigned speed_rounds = 60;

// The best of five runs on each side, timed by the thread's processor time, so that a busy host does not
// decide the ratio.
BENCH_HOST_TIMED("board: 60-round workload, best of 5 runs by thread CPU", "times the host's",
                 bench::at_most(15))
{
    double board_seconds = 1e9, host_seconds = 1e9;
    auto state = std::make_unique<workload::state>();
    volatile workload::wide sink = 0;
    for (int attempt = 0; attempt < 5; attempt++) {
        board_seconds =
            std::min(board_seconds,
                     bench::run_bare("workload", {bench::format("rounds=%u", speed_rounds)}).host_seconds);
        double start = bench::thread_seconds();
        sink = sink + workload::run(*state, speed_rounds);
        host_seconds = std::min(host_seconds, bench::thread_seconds() - start);
    }
    return board_seconds / host_seconds;
}

} // namespace
