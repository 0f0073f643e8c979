/*
 * Reduces the ending signals and a failed standard output to one number, which `look` acts on from
 * the run loop, outside the handler. The first `look` that finds it set presses the power switch
 * and fixes two deadlines; a later one cuts the power when either has passed.
 */
#include "outside_ending.h"

#include <csignal>
#include <cstdio>

namespace board {
namespace {

// At file scope because a signal handler is given only the signal's number, not an object.
volatile std::sig_atomic_t asked_by = 0;

void on_ending_signal(int number)
{
    // The first signal is kept, so a second Ctrl-C changes neither the exit status nor the
    // deadlines.
    if (asked_by == 0)
        asked_by = number;
}

constexpr int ending_signals[] = {SIGHUP, SIGINT, SIGTERM};

} // namespace

outside_ending::outside_ending()
{
    // A write to a pipe whose reader has gone fails instead, and is seen by `look`.
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action = {};
    action.sa_handler = on_ending_signal;
    sigemptyset(&action.sa_mask);
    for (int number : ending_signals)
        sigaction(number, &action, nullptr);
}

outside_ending::~outside_ending()
{
    for (int number : ending_signals)
        std::signal(number, SIG_DFL);
    std::signal(SIGPIPE, SIG_DFL);
}

int outside_ending::signal() const
{
    return asked_by;
}

void outside_ending::look(machine& handheld)
{
    // The stream's error mark stays set once a flush has failed, so looking between slices is
    // enough to catch it.
    if (asked_by == 0 && std::ferror(stdout))
        asked_by = SIGPIPE;
    if (asked_by == 0 || handheld.ended() != ending::none)
        return;
    if (!halt_due_) {
        halt_due_ = handheld.time.now() + halt_grace;
        host_halt_due_ = std::chrono::steady_clock::now() + host_halt_grace;
        handheld.system.press_power_switch();
    } else if (handheld.time.now() >= *halt_due_ || std::chrono::steady_clock::now() >= *host_halt_due_) {
        std::fprintf(
            stderr, "kavro: the handheld did not halt within %lld s of the power switch; its power is cut\n",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(halt_grace).count()));
        handheld.cut_power();
    }
}

} // namespace board
