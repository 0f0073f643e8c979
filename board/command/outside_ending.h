// The host's wish that a run end: SIGHUP (the terminal has gone), SIGINT, SIGTERM, or output that nobody
// reads any more. Each is taken as the power switch, so the handheld halts in order and leaves its volumes
// clean; one that has not halted within a grace is cut off. One of these lives for the whole command.
#pragma once

#include <board/machine.h>

#include <chrono>
#include <optional>

namespace board {

class outside_ending : pinned {
public:
    // Simulated time and host time: whichever passes first ends the wait for the halt.
    static constexpr duration halt_grace = 10s;
    static constexpr std::chrono::seconds host_halt_grace{20};

    outside_ending();
    ~outside_ending();

    // Called between two slices of a run: presses the switch when the end is first asked for, and cuts the
    // power once the grace has passed.
    void look(machine& handheld);

    // The signal that asked for the end (SIGPIPE for the output), or 0.
    int signal() const;

private:
    std::optional<duration> halt_due_;
    std::optional<std::chrono::steady_clock::time_point> host_halt_due_;
};

} // namespace board
