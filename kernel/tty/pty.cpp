// Pseudo terminals: 256 pairs of a master and a slave. What one side writes goes straight into the other
// side's line discipline, so the slave behaves as a terminal and the master reads what it would show.
//
// The core makes and frees a pair as a unit; the master holds one count on the slave while it is open.

#include "tty_internal.h"

#include <kavro/core/log.h>
#include <kavro/core/semaphore.h>
#include <kavro/lib/boot_table.h>

namespace {

constexpr unsigned pair_count = 256;
constexpr size_t master_holds_back_below = 2048;

struct pty_state {
    u32 magic = 0;
    wait_queue open_wait = {};
};

boot_table<pty_state, pair_count> pty_state_table;
tty_slot pty_master_table[pair_count];
tty_slot pty_slave_table[pair_count];
int pty_refcount = 0;

// A slave open that was refused is released at once, before anything else runs. Its close must not
// look like the slave going away.
tty* refused_open = nullptr;

int pty_open(tty& terminal, file&)
{
    tty* partner = terminal.link;
    if (!partner)
        return -ENODEV;
    unsigned index = terminal.index();
    if (index >= pair_count)
        return -ENODEV;
    terminal.driver_data = &pty_state_table[index];
    if (terminal.flags.has(tty_flag::other_closed) || partner->flags.has(tty_flag::pty_lock) ||
        partner->count != 1) {
        refused_open = &terminal;
        return -EIO;
    }
    partner->clear_flag(tty_flag::other_closed);
    wake_queue_interruptible_all(pty_state_table[index].open_wait);
    terminal.set_flag(tty_flag::throttled);
    return 0;
}

void wake_both(tty& side)
{
    wake_queue_interruptible_all(side.read_wait);
    wake_queue_interruptible_all(side.write_wait);
}

void pty_close(tty& terminal, file&)
{
    if (exchange(refused_open, nullptr) == &terminal)
        return;
    if (terminal.is_master()) {
        if (terminal.count > 1)
            printk("master pty_close: count = %d!!\n", terminal.count);
    } else if (terminal.count > 2) {
        return;
    }
    wake_both(terminal);
    terminal.packet_mode = false;
    tty* partner = terminal.link;
    if (!partner)
        return;
    partner->packet_mode = false;
    wake_both(*partner);
    partner->set_flag(tty_flag::other_closed);
    if (terminal.is_master()) {
        terminal.set_flag(tty_flag::other_closed);
        tty_unregister_devfs(*partner->driver, minor_of(partner->device));
        tty_hangup_now(*partner);
    }
}

size_t partner_room(tty& partner)
{
    return partner.ldisc.receive_room(partner);
}

ssize_t pty_write(tty& terminal, tty_output bytes)
{
    tty* partner = terminal.link;
    if (!partner || terminal.stopped)
        return 0;
    if (!bytes.from_user()) {
        size_t n = min(bytes.size(), partner_room(*partner));
        partner->ldisc.receive_buf(*partner, bytes.kernel_bytes().first(n), nullptr);
        return n;
    }
    flip_buffer& flip = terminal.flip;
    sem_guard guard(flip.staging);
    span<u8> staging = flip.staging_area();
    size_t done = 0;
    while (done < bytes.size()) {
        size_t n = min(bytes.size() - done, partner_room(*partner));
        if (!n)
            break;
        n = bytes.fetch(done, staging.first(min(n, staging.size())));
        if (!n) {
            if (!done)
                return -EFAULT;
            break;
        }
        // Copying may have slept, and the far side may have filled meanwhile.
        n = min(n, partner_room(*partner));
        if (!n)
            break;
        partner->ldisc.receive_buf(*partner, staging.first(n), nullptr);
        done += n;
    }
    return done;
}

size_t pty_write_room(tty& terminal)
{
    tty* partner = terminal.link;
    return !partner || terminal.stopped ? 0 : partner_room(*partner);
}

size_t pty_chars_in_buffer(tty& terminal)
{
    tty* partner = terminal.link;
    if (!partner || !partner->ldisc.chars_in_buffer)
        return 0;
    size_t count = partner->ldisc.chars_in_buffer(*partner);
    // A writer on the master is not held back while the slave still has room for typed-ahead input.
    if (terminal.is_master() && count < master_holds_back_below)
        return 0;
    return count;
}

// The flag stays set: the discipline calls this each time a reader drains it, which is how a writer
// on the far side learns that there is room again.
void pty_unthrottle(tty& terminal)
{
    tty* partner = terminal.link;
    if (!partner)
        return;
    tty_wake_writers(*partner);
    terminal.set_flag(tty_flag::throttled);
}

void pty_flush_buffer(tty& terminal)
{
    tty* partner = terminal.link;
    if (!partner)
        return;
    ldisc_flush(*partner);
    if (partner->packet_mode) {
        terminal.packet_status |= TIOCPKT_FLUSHWRITE;
        wake_queue_interruptible_all(partner->read_wait);
    }
}

void pty_set_termios(tty& terminal, const termios&)
{
    termios& settings = *terminal.termios;
    settings.c_cflag = (settings.c_cflag & ~(CSIZE | PARENB)) | CS8 | CREAD;
}

int pty_master_ioctl(tty& terminal, file&, unsigned request, unsigned long argument)
{
    if (request != TIOCSPTLCK)
        return -ENOIOCTLCMD;
    int locked;
    if (get_user(locked, user_ptr<const int>(argument)))
        return -EFAULT;
    terminal.set_flag(tty_flag::pty_lock, locked != 0);
    return 0;
}

constexpr tty_operations pty_operations = {
    .open = pty_open,
    .close = pty_close,
    .write = pty_write,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .set_termios = pty_set_termios,
    .unthrottle = pty_unthrottle,
    .flush_buffer = pty_flush_buffer,
};

constexpr termios raw_settings(termios settings, bool master)
{
    if (master)
        settings.c_iflag = settings.c_oflag = settings.c_lflag = 0;
    settings.c_cflag = B38400 | CS8 | CREAD;
    return settings;
}

tty_driver pty_master_tty_driver;
tty_driver pty_slave_tty_driver;

} // namespace

void pty_dev_init()
{
    pty_state_table.make();

    tty_driver& master = pty_master_tty_driver;
    tty_driver& slave = pty_slave_tty_driver;
    master = {
        .driver_name = "pty_master",
        .name = "pty/m%d",
        .major = pty_master_major,
        .num = pair_count,
        .type = tty_type::pty,
        .subtype = tty_subtype::master,
        .init_termios = raw_settings(tty_std_termios, true),
        .flags = tty_driver_flag::reset_termios | tty_driver_flag::real_raw,
        .refcount = &pty_refcount,
        .other = &slave,
        .table = pty_master_table,
        .ops = pty_operations,
    };
    slave = master;
    slave.driver_name = "pty_slave";
    slave.name = "pty/s%d";
    slave.major = pty_slave_major;
    slave.subtype = tty_subtype::slave;
    slave.init_termios = raw_settings(tty_std_termios, false);
    slave.flags |= tty_driver_flag::no_devfs;
    slave.other = &master;
    slave.table = pty_slave_table;

    if (tty_register_driver(master) < 0)
        panic("Couldn't register pty driver");
    if (tty_register_driver(slave) < 0)
        panic("Couldn't register pty slave driver");
    master.ops.ioctl = pty_master_ioctl;
}
