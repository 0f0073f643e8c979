// Simulated time and what is due in it. Only the processor moves it: by executing, or by standing by.
#pragma once

#include <board/types.h>

#include <functional>
#include <map>
#include <optional>

namespace board {

class timeline : pinned {
public:
    using action = std::function<void()>;
    using ticket = std::pair<duration, u64>; // actions due together run in the order of their booking

    duration now() const { return now_; }
    duration next_due() const { return due_.empty() ? never : due_.begin()->first.first; }

    ticket at(duration time, action what);
    ticket after(duration delay, action what) { return at(now_ + delay, std::move(what)); }
    void cancel(ticket booked) { due_.erase(booked); }

    void advance(duration span) { now_ += span; }
    void run_due();

private:
    duration now_{};
    u64 bookings_ = 0;
    std::map<ticket, action> due_;
};

// An action that is due at most once at a time: starting it again moves it.
class timer : pinned {
public:
    timer(timeline& time, timeline::action what) : time_(time), action_(std::move(what)) {}
    ~timer() { cancel(); }

    void start_at(duration time);
    void start(duration delay) { start_at(time_.now() + delay); }
    void cancel();
    bool running() const { return booked_.has_value(); }

private:
    timeline& time_;
    timeline::action action_;
    std::optional<timeline::ticket> booked_;
};

} // namespace board
