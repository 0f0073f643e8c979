/*
 * Keeps booked actions in a map sorted by time and then booking number; a timer holds at most one
 * ticket in it.
 */
#include <board/timeline.h>

namespace board {

timeline::ticket timeline::at(duration time, action what)
{
    ticket booked{time, bookings_++};
    due_.emplace(booked, std::move(what));
    return booked;
}

void timeline::run_due()
{
    // The entry leaves the map before its action runs, so the action may book or cancel freely.
    while (next_due() <= now_)
        due_.extract(due_.begin()).mapped()();
}

void timer::start_at(duration time)
{
    cancel();
    booked_ = time_.at(time, [this] {
        // Reset first, so that the action can start the timer again.
        booked_.reset();
        action_();
    });
}

void timer::cancel()
{
    if (booked_)
        time_.cancel(*booked_);
    booked_.reset();
}

} // namespace board
