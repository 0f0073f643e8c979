// An open terminal: the record in which a driver, a line discipline, open files and a session meet.
//
// It lives from the first open to the last close. Interrupts reach it through the driver and the flip
// buffer, so its flags and settings change with interrupts off.
#pragma once

#include <kavro/tty/driver.h>
#include <kavro/tty/flip_buffer.h>
#include <kavro/tty/n_tty_state.h>
#include <kavro/vfs/fasync.h>

enum class tty_flag : u32 {
    throttled = 1 << 0, // the discipline has asked for no more input
    io_error = 1 << 1,
    other_closed = 1 << 2,
    exclusive = 1 << 3,
    write_wakeup = 1 << 5, // the discipline wants to hear when output drains
    push = 1 << 6,         // an end-of-file character has ended a line that was not empty
    closing = 1 << 7,      // the last close has happened
    dont_flip = 1 << 8,    // a reader is at work
    hardware_cooks_output = 1 << 14,
    hardware_cooks_input = 1 << 15,
    pty_lock = 1 << 16,
    no_write_split = 1 << 17,
};
FLAG_ENUM(tty_flag);

inline constexpr u32 tty_magic = 0x5401;

struct tty {
    u32 magic = tty_magic;
    tty_driver* driver = nullptr; // through which it was last opened
    tty_ldisc ldisc = {};
    semaphore ldisc_sem = {}; // held while the discipline is replaced
    struct termios* termios = nullptr;
    struct termios* termios_locked = nullptr; // what is not zero here cannot be changed there
    pid_t pgrp = -1;                          // in the foreground
    pid_t session = 0;
    dev_t device = 0;
    ::flags<tty_flag> flags = {};
    int count = 0; // open files, and on a slave one more for its master
    struct winsize winsize = {};

    bool stopped = false;      // output, by a STOP character or by TCOOFF
    bool flow_stopped = false; // by TCOOFF, which only TCOON ends
    bool hw_stopped = false;   // by the driver's own flow control
    bool draining = false;     // the driver is closing: of the input only START and STOP count
    bool low_latency = false;
    bool speed_warned = false;
    int alt_speed = 0; // what B38400 means, unless 0

    tty* link = nullptr; // the far side of a pseudo terminal
    bool packet_mode = false;
    u8 packet_status = 0; // TIOCPKT_ bits that the far side has yet to read

    wait_queue read_wait = {};
    wait_queue write_wait = {};
    fasync_list fasync = {};
    file_list files = {};
    tq_entry hangup_task = {};
    void* disc_data = nullptr;
    void* driver_data = nullptr;

    flip_buffer flip = {};
    n_tty_state n_tty = {};

    const tty_operations& ops() const { return driver->ops; }
    unsigned index() const { return minor_of(device) - driver->minor_start; }
    bool is_pty() const { return driver->type == tty_type::pty; }
    bool is_master() const { return is_pty() && driver->subtype == tty_subtype::master; }
    bool is_callout() const
    {
        return driver->type == tty_type::serial && driver->subtype == tty_subtype::callout;
    }

    // Whether any of the bits is set.
    bool iflag(u32 bits) const { return termios->c_iflag & bits; }
    bool oflag(u32 bits) const { return termios->c_oflag & bits; }
    bool cflag(u32 bits) const { return termios->c_cflag & bits; }
    bool lflag(u32 bits) const { return termios->c_lflag & bits; }
    u8 control_char(size_t which) const { return termios->c_cc[which]; }

    // Tells whether the flag was set before.
    bool set_flag(tty_flag flag, bool on = true)
    {
        irq_guard guard;
        return on ? flags.test_and_set(flag) : flags.test_and_clear(flag);
    }

    bool clear_flag(tty_flag flag) { return set_flag(flag, false); }
};

static_assert(sizeof(tty) <= PAGE_SIZE);

// The device's name, such as "pty/s5", for a message.
struct tty_name {
    char text[64];
};

tty_name tty_format_name(const tty* terminal);

// For drivers

// Output has drained: tells the discipline, if it asked, and wakes the writers.
void tty_wake_writers(tty& terminal);

// Throws away what is queued for reading.
void tty_flush_input(tty& terminal);

void tty_stop_output(tty& terminal);
void tty_start_output(tty& terminal);

// Sleeps until the driver's queue is empty, a signal comes or the ticks have passed; 0 is no limit.
void tty_wait_until_sent(tty& terminal, long ticks);

int tty_get_baud_rate(tty& terminal);

// Sessions

// The line has gone: its files become useless and its session is signalled. The first is for any context
// and leaves the work to the scheduler.
void tty_hangup(tty& terminal);
void tty_hangup_now(tty& terminal);
bool tty_hung_up_p(const file& file);

// The secure attention key: kills whoever could be listening.
void do_SAK(tty* terminal);

// Whether the caller may change the terminal: 0, or for a background job -EIO or -ERESTARTSYS.
int tty_check_change(tty& terminal);

// The caller, a session leader, gives up its controlling terminal.
void tty_drop_ctty(bool on_exit);

// Waits for a key on the first console of the kernel log.
void wait_console_key();

// Start-up. The first runs before there is any allocator but that of the boot.
void tty_early_init();
void tty_dev_init();

// What the virtual consoles tell the terminal core, which does not know them: the console in front, that
// /dev/tty0 opens, and their own sub-requests of TIOCKAVRO. Until they register, the first console is in
// front and there are no sub-requests.
struct vt_operations {
    int (*foreground)();
    int (*subcommand)(tty& terminal, unsigned long argument);
};
void tty_register_vt(const vt_operations& operations);
