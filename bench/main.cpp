// Prints the table of costs, and checks the board's speed against the host's on the integer workload.
#include "bench.h"

#include "board/workload.h"

#include <board/host/files.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

namespace bench {
namespace {

// The processor time of this thread, so that other work on a busy host does not count.
struct thread_clock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<thread_clock>;

    static time_point now()
    {
        timespec now;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
    }
};
using host_clock = thread_clock;

// The board may take at most this many times as long as the host for the same work.
constexpr double slowest_ratio = 15;
constexpr unsigned speed_rounds = 60;

double seconds_since(host_clock::time_point start)
{
    return std::chrono::duration<double>(host_clock::now() - start).count();
}

// The best of five runs on each side, so that a busy host does not decide the ratio.
int compare_speed()
{
    double board_seconds = 1e9, host_seconds = 1e9;
    auto state = std::make_unique<workload::state>();
    volatile workload::wide sink = 0;
    for (int attempt = 0; attempt < 5; attempt++) {
        board_seconds =
            std::min(board_seconds, run_bare("workload", {format("rounds=%u", speed_rounds)}).host_seconds);
        auto start = host_clock::now();
        sink = sink + workload::run(*state, speed_rounds);
        host_seconds = std::min(host_seconds, seconds_since(start));
    }
    double ratio = board_seconds / host_seconds;
    std::printf("speed: the integer workload takes %.3f s on the board and %.3f s on the host: %.1f times as "
                "long (at most %.0f)\n",
                board_seconds, host_seconds, ratio, slowest_ratio);
    return ratio <= slowest_ratio ? 0 : 1;
}

} // namespace

std::vector<row>& rows()
{
    static std::vector<row> all;
    return all;
}

fs::path build_folder()
{
    return KAVRO_BUILD_FOLDER;
}

bare_run run_bare(std::string_view name, const std::vector<std::string>& options)
{
    elf_file image(build_folder() / "tests/board/bare" / (std::string(name) + ".elf"));
    auto handheld = std::make_unique<machine>();
    kernel_monitor monitor(*handheld, image);
    handheld->cpu.on_host_call = [] { return true; }; // the program's reports are not needed here
    handheld->load(image, options);
    auto start = host_clock::now();
    monitor.run_until(60s);
    double took = seconds_since(start);
    if (handheld->ended() != ending::powered_off)
        throw std::runtime_error(
            format("%s did not finish: %s", image.path().c_str(), monitor.report().c_str()));
    return {handheld->cpu.instructions(), took};
}

} // namespace bench

int main(int count, char** arguments)
{
    using namespace bench;
    try {
        std::vector<std::string> wanted(arguments + 1, arguments + count);
        std::printf("%-56s %14s\n", "cost", "instructions");
        for (const row& each : rows()) {
            bool asked = wanted.empty();
            for (const std::string& word : wanted)
                asked |= each.name.contains(word);
            if (asked)
                std::printf("%-56s %14llu\n", each.name.c_str(), (unsigned long long)each.measure());
        }
        return wanted.empty() ? compare_speed() : 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench: %s\n", error.what());
        return 2;
    }
}
