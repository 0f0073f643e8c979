// Job control, hang-up, the secure attention key and flow control of output.
//
// Hang-ups are asked for from interrupts and done in process context, by `tq_scheduler`.

#include "tty_internal.h"

#include <kavro/core/log.h>
#include <kavro/core/sched.h>
#include <kavro/core/signal.h>
#include <kavro/vfs/fasync.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/inode.h>

// Decides which tasks may change a terminal, cuts them off from it when it hangs up, and stops and
// restarts its output. A background task is sent SIGTTOU unless it blocks or ignores that signal,
// in which case it may go on. A hang-up first disarms the open files, then flushes and resets the
// discipline, then signals the session, and only after that forgets the session and group it
// needed for the signals. Stopping and starting also tell a packet-mode master through the
// `packet_status` of the terminal.
bool signal_refused(int signal)
{
    return current->blocked_signals.has(signal) ||
           (current->sig_handlers && (*current->sig_handlers)[signal].sa_handler == SIG_IGN);
}

// Zero lets the caller go on. -ERESTARTSYS follows the SIGTTOU, so the call can be made again once
// the group is continued; an orphaned group gets -EIO, as nobody could continue it.
int tty_check_change(tty& terminal)
{
    if (current->tty != &terminal)
        return 0;
    if (terminal.pgrp <= 0) {
        printk("tty_check_change: tty->pgrp <= 0!\n");
        return 0;
    }
    if (current->pgrp == terminal.pgrp)
        return 0;
    if (signal_refused(SIGTTOU))
        return 0;
    if (pgrp_is_orphaned(current->pgrp))
        return -EIO;
    kill_pg(current->pgrp, SIGTTOU, true);
    return -ERESTARTSYS;
}

void tty_hangup(tty& terminal)
{
    task_queue_add(terminal.hangup_task, tq_scheduler);
}

void tty_hangup_now(tty& terminal)
{
    do_tty_hangup(&terminal);
}

namespace {

// Makes every open file of the terminal useless. Tells how many, and which of them is a console.
int hang_up_files(tty& terminal, file*& console_file)
{
    int counted = 0;
    for (file& each : terminal.files) {
        if (!each.f_dentry)
            continue;
        if (is_console_device(inode_of(each).i_rdev)) {
            console_file = &each;
            continue;
        }
        // Files already hung up carry the other table and are not counted twice.
        if (each.f_op != &tty_file_ops)
            continue;
        counted++;
        // Takes the file off the asynchronous list, so its owner gets no further signals from this
        // terminal.
        tty_fasync(-1, each, false);
        each.f_op = &tty_hungup_fops;
    }
    return counted;
}

void signal_session_leaders(tty& terminal)
{
    for (task& each : all_tasks) {
        if (terminal.session > 0 && each.session_leader && each.session == terminal.session) {
            send_sig(SIGHUP, each, true);
            // SIGCONT follows so that a stopped leader wakes up to handle the SIGHUP.
            send_sig(SIGCONT, each, true);
            // Remembered so that `tty_drop_ctty` can still signal the group after the leader has
            // lost its terminal.
            if (terminal.pgrp > 0)
                each.old_tty_pgrp = terminal.pgrp;
        }
        if (each.tty == &terminal)
            each.tty = nullptr;
    }
}

} // namespace

// Accepts null. Console files stay usable, so the terminal may live on with them after the
// hang-up.
void do_tty_hangup(tty* held)
{
    if (!held)
        return;
    tty& terminal = *held;
    tty_count_check(terminal, "do_tty_hangup");

    file* console_file = nullptr;
    int counted = hang_up_files(terminal, console_file);

    {
        irq_guard guard;
        ldisc_flush(terminal);
        driver_flush(terminal);
        if (terminal.flags.has(tty_flag::write_wakeup) && terminal.ldisc.write_wakeup)
            terminal.ldisc.write_wakeup(terminal);
    }
    wake_queue_interruptible_all(terminal.write_wait);
    wake_queue_interruptible_all(terminal.read_wait);

    if (terminal.driver->flags.has(tty_driver_flag::reset_termios))
        *terminal.termios = terminal.driver->init_termios;

    // The discipline goes back to the standard one; a failed open is only logged, since a hang-up
    // cannot be refused.
    if (terminal.ldisc.num != N_TTY) {
        if (terminal.ldisc.close)
            terminal.ldisc.close(terminal);
        terminal.ldisc = ldisc_table[N_TTY];
        terminal.termios->c_line = N_TTY;
        if (terminal.ldisc.open)
            if (int error = terminal.ldisc.open(terminal))
                printk("do_tty_hangup: N_TTY open: error %d\n", -error);
    }

    signal_session_leaders(terminal);
    {
        irq_guard guard;
        terminal.flags = {};
    }
    terminal.session = 0;
    terminal.pgrp = -1;
    terminal.packet_status = 0;

    if (console_file) {
        // With a console file still open, the driver is closed once for each file hung up, so
        // three such files give three closes and the console's own open remains. Without one, a
        // single hang-up call covers the driver.
        if (terminal.ops().close)
            for (int i = 0; i < counted; i++)
                terminal.ops().close(terminal, *console_file);
    } else if (terminal.ops().hangup) {
        terminal.ops().hangup(terminal);
    }
}

void tty_drop_ctty(bool on_exit)
{
    tty* terminal = current->tty;
    if (!terminal) {
        // The terminal went away in an earlier hang-up, and the group saved then is signalled now.
        if (pid_t group = current->old_tty_pgrp) {
            kill_pg(group, SIGHUP, on_exit);
            kill_pg(group, SIGCONT, on_exit);
        }
        return;
    }
    // Read first, because the hang-up below sets the terminal's group to -1.
    pid_t group = terminal->pgrp;
    if (on_exit && !terminal->is_pty())
        tty_hangup_now(*terminal);
    if (group > 0) {
        kill_pg(group, SIGHUP, on_exit);
        if (!on_exit)
            kill_pg(group, SIGCONT, on_exit);
    }
    current->old_tty_pgrp = 0;
    terminal->session = 0;
    terminal->pgrp = -1;
    irq_guard guard;
    for (task& each : all_tasks)
        if (each.session == current->session)
            each.tty = nullptr;
}

namespace {

// Finds tasks that have the terminal open without it being their controlling one; files already
// hung up do not match.
bool holds_open(const task& owner, const tty& terminal)
{
    // Tasks that are exiting, and zombies, have no table left.
    const files_table* table = owner.files;
    if (!table)
        return false;
    for (unsigned fd = 0; fd < table->max_fds; fd++) {
        const file* each = table->fd[fd];
        if (each && each->f_op == &tty_file_ops && each->private_data == &terminal)
            return true;
    }
    return false;
}

} // namespace

// Kills the tasks of the terminal's session and those that hold it open, so that none of them can
// go on reading from it or writing to it.
void do_SAK(tty* held)
{
    if (!held)
        return;
    tty& terminal = *held;
    pid_t session = terminal.session;
    ldisc_flush(terminal);
    driver_flush(terminal);
    for (task& each : all_tasks) {
        bool listening = each.tty == &terminal || (session > 0 && each.session == session);
        if (listening || holds_open(each, terminal))
            send_sig(SIGKILL, each, true);
    }
}

namespace {

// Tells a packet-mode master that the slave's output stopped or started.
void report_to_master(tty& terminal, u8 gone, u8 now)
{
    tty* master = terminal.link;
    if (!master || !master->packet_mode)
        return;
    // The status is kept on the slave's side, and a start cancels an unread stop and the other way
    // round, so the master sees the latest state.
    terminal.packet_status = (terminal.packet_status & ~gone) | now;
    wake_queue_interruptible_all(master->read_wait);
}

} // namespace

void tty_stop_output(tty& terminal)
{
    if (terminal.stopped)
        return;
    terminal.stopped = true;
    report_to_master(terminal, TIOCPKT_START, TIOCPKT_STOP);
    if (terminal.ops().stop)
        terminal.ops().stop(terminal);
}

void tty_start_output(tty& terminal)
{
    // A stop made through `flow_control` holds until that function clears `flow_stopped`; other
    // callers cannot restart the output before then.
    if (!terminal.stopped || terminal.flow_stopped)
        return;
    terminal.stopped = false;
    report_to_master(terminal, TIOCPKT_STOP, TIOCPKT_START);
    if (terminal.ops().start)
        terminal.ops().start(terminal);
    tty_wake_writers(terminal);
}

void tty_wake_writers(tty& terminal)
{
    if (terminal.flags.has(tty_flag::write_wakeup) && terminal.ldisc.write_wakeup)
        terminal.ldisc.write_wakeup(terminal);
    wake_queue_interruptible_all(terminal.write_wait);
}

void tty_flush_input(tty& terminal)
{
    ldisc_flush(terminal);
}

void wait_console_key()
{
    console* first = console_list.first();
    if (first && first->wait_key)
        first->wait_key(*first);
}
