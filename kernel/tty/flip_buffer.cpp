// Handing received characters to the line discipline, changing the discipline, and line speeds.
//
// A driver fills one half of the flip buffer from its handler; the timer bottom half delivers it while
// the driver goes on with the other half. A reader that is copying out of the discipline holds the
// delivery back by one tick.

#include "tty_internal.h"

#include <kavro/core/log.h>

namespace {

constexpr int tty_baud_table[] = {
    0,      50,      75,      110,     134,     150,     200,     300,     600,     1200,   1800,
    2400,   4800,    9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000, 576000,
    921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};

constexpr size_t speed_codes = sizeof tty_baud_table / sizeof tty_baud_table[0];

} // namespace

void tty_flip_buffer_push(tty& terminal)
{
    if (terminal.low_latency)
        tty_flip_to_ldisc(terminal);
    else
        task_queue_add(terminal.flip.hand_over, tq_timer);
}

void tty_flip_to_ldisc(tty& terminal)
{
    if (terminal.flags.has(tty_flag::dont_flip)) {
        task_queue_add(terminal.flip.hand_over, tq_timer);
        return;
    }
    flip_buffer& flip = terminal.flip;
    flip_buffer::half* delivered;
    size_t count;
    {
        irq_guard guard;
        delivered = &flip.halves[flip.filling];
        flip.filling ^= 1;
        count = exchange(flip.count, 0);
    }
    terminal.ldisc.receive_buf(terminal, span<const u8>(delivered->chars, count), delivered->statuses);
}

int tty_switch_ldisc(tty& terminal, int number)
{
    if (static_cast<unsigned>(number) >= ldisc_count || !ldisc_table[number].defined)
        return -EINVAL;
    if (terminal.ldisc.num == number)
        return 0;
    sem_guard guard(terminal.ldisc_sem);
    tty_ldisc old = terminal.ldisc;
    tty_wait_until_sent(terminal, 0);
    if (terminal.ldisc.close)
        terminal.ldisc.close(terminal);

    auto install = [&](const tty_ldisc& discipline) {
        terminal.ldisc = discipline;
        terminal.termios->c_line = discipline.num;
        return discipline.open ? discipline.open(terminal) : 0;
    };
    int result = install(ldisc_table[number]);
    if (result < 0 && install(old) < 0) {
        if (int error = install(ldisc_table[N_TTY]); error < 0)
            panic("Couldn't open N_TTY ldisc for %s --- error %d.", tty_format_name(&terminal).text, error);
    }
    if (terminal.ldisc.num != old.num && terminal.ops().set_ldisc)
        terminal.ops().set_ldisc(terminal);
    return result;
}

int tty_get_baud_rate(tty& terminal)
{
    u32 code = terminal.termios->c_cflag & CBAUD;
    // The extended codes continue the table after B38400, the last plain one.
    if (code & CBAUDEX) {
        code &= ~CBAUDEX;
        if (code == 0 || code + B38400 >= speed_codes)
            terminal.termios->c_cflag &= ~CBAUDEX;
        else
            code += B38400;
    }
    if (code == B38400 && terminal.alt_speed) {
        if (!terminal.speed_warned) {
            printk("Setting the speed through SPD_* flags is deprecated\n");
            terminal.speed_warned = true;
        }
        return terminal.alt_speed;
    }
    return tty_baud_table[code];
}
