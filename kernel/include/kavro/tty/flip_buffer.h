// Where received characters wait for the line discipline, which is too slow to run in a handler.
//
// The driver fills one half, with interrupts off, while the other is being delivered.
#pragma once

#include <kavro/core/semaphore.h>
#include <kavro/core/softirq.h>
#include <kavro/lib/span.h>
#include <kavro/tty/ldisc.h>

struct flip_buffer {
    static constexpr size_t half_size = 512;

    struct half {
        u8 chars[half_size];
        tty_char_status statuses[half_size];
    };

    tq_entry hand_over = {};
    semaphore staging = {}; // a pseudo terminal that receives nothing stages a program's output here
    size_t count = 0;       // in the half being filled
    unsigned filling = 0;
    half halves[2] = {};

    bool full() const { return count == half_size; }

    span<u8> staging_area() { return {reinterpret_cast<u8*>(halves), sizeof halves}; }

    // A character that does not fit is lost.
    void add(u8 c, tty_char_status status = tty_char_status::normal)
    {
        if (full())
            return;
        halves[filling].chars[count] = c;
        halves[filling].statuses[count++] = status;
    }
};

// After a burst: delivers it at the next tick, or at once on a low-latency terminal.
void tty_flip_buffer_push(tty& terminal);
void tty_flip_to_ldisc(tty& terminal);
