// Opening a terminal, which makes its record on the first open, and the last close, which frees it.
//
// `tty_table_sem` keeps two opens from making the same terminal twice. A release takes no lock: the
// closing flag keeps opens away until the record is gone.

#include "tty_internal.h"

#include <kavro/core/capability.h>
#include <kavro/core/log.h>
#include <kavro/core/sched.h>
#include <kavro/core/signal.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/inode.h>

namespace {

// Opens and releases terminals. `tty_open` turns the device number into a real device, lets
// `init_dev` find or build the record, then calls the driver's open; a failure there goes back
// through `release_dev`, like an ordinary close. A pseudo terminal's two records are built and
// freed together, and `count` on each side decides when. Termios settings belong to the driver's
// slot and may outlive the record, so a later open finds them again.
int obsolete_warnings = 0;

// What one open made, so that a failure gives back exactly that.
struct new_terminal {
    // Settings and locked stay null when the slot already has its own, so `give_back` leaves those
    // alone.
    tty* terminal = nullptr;
    termios* settings = nullptr;
    termios* locked = nullptr;

    // Touches nothing in the driver's table. On false, whatever was made so far stays in the
    // fields for `give_back`.
    bool make(tty_driver& driver, unsigned index)
    {
        void* page = get_zeroed_page(MEM_KERNEL);
        if (!page)
            return false;
        terminal = static_cast<tty*>(page);
        tty_init_record(*terminal);
        terminal->device = make_dev(driver.major, driver.minor_start + index);
        terminal->driver = &driver;
        tty_slot& slot = driver.table[index];
        // Settings from an earlier open are kept, so the driver's initial ones apply just to a
        // slot that has none.
        if (!slot.settings) {
            settings = static_cast<termios*>(kmalloc(sizeof(termios), MEM_KERNEL));
            if (!settings)
                return false;
            *settings = driver.init_termios;
        }
        if (!slot.locked) {
            locked = static_cast<termios*>(kmalloc_zeroed(sizeof(termios), MEM_KERNEL));
            if (!locked)
                return false;
        }
        return true;
    }

    // Works after a partial `make` and on an object that was not used at all, since `kfree`
    // accepts null. It must not be called after `install`, when the slot owns the pieces.
    void give_back()
    {
        kfree(locked);
        kfree(settings);
        if (terminal)
            free_pages(terminal, 0);
    }

    // Puts it in its driver's slot.
    void install(tty_driver& driver, unsigned index)
    {
        tty_slot& slot = driver.table[index];
        slot.terminal = terminal;
        if (settings)
            slot.settings = settings;
        if (locked)
            slot.locked = locked;
        // Taken from the slot, so the terminal gets the kept settings or the new ones alike.
        terminal->termios = slot.settings;
        terminal->termios_locked = slot.locked;
        if (driver.refcount)
            ++*driver.refcount;
    }
};

int reuse_terminal(tty& terminal, tty_driver& driver)
{
    if (terminal.flags.has(tty_flag::closing))
        return -EIO;
    // A master has one open at a time. Taking it also puts the master's own count on the slave,
    // which `release_dev` takes off again.
    if (terminal.is_master()) {
        if (terminal.count)
            return -EIO;
        terminal.link->count++;
    }
    terminal.count++;
    terminal.driver = &driver;
    return 0;
}

// Opens both sides or neither: if the partner's fails, the first is closed again before the error
// is returned.
int open_disciplines(tty& terminal)
{
    if (terminal.ldisc.open)
        if (int error = terminal.ldisc.open(terminal))
            return error;
    tty* partner = terminal.link;
    if (partner && partner->ldisc.open) {
        if (int error = partner->ldisc.open(*partner)) {
            if (terminal.ldisc.close)
                terminal.ldisc.close(terminal);
            return error;
        }
    }
    return 0;
}

int init_dev(dev_t device, tty*& result)
{
    tty_driver* driver = tty_find_driver(device);
    if (!driver)
        return -ENODEV;
    unsigned index = minor_of(device) - driver->minor_start;
    // Held to the end, including the discipline opens, so a second open of the same device waits
    // and then finds the finished record.
    sem_guard guard(tty_table_sem);

    if (tty* terminal = driver->table[index].terminal) {
        if (int error = reuse_terminal(*terminal, *driver))
            return error;
        result = terminal;
        return 0;
    }

    new_terminal made, partner;
    bool pair = driver->type == tty_type::pty && driver->other;
    // Both records are made before either is installed, so running out of memory leaves the
    // driver's tables as they were.
    if (!made.make(*driver, index) || (pair && !partner.make(*driver->other, index))) {
        partner.give_back();
        made.give_back();
        return -ENOMEM;
    }
    tty& terminal = *made.terminal;
    if (pair) {
        tty& other = *partner.terminal;
        partner.install(*driver->other, index);
        // Opening a new master leaves both counts at 1, the slave's being the master's hold. The
        // first open of the slave then makes its count 2. A slave opened first leaves its master
        // at 0, which `pty_open` refuses.
        if (driver->subtype == tty_subtype::master)
            other.count++;
        terminal.link = &other;
        other.link = &terminal;
    }
    made.install(*driver, index);
    terminal.count++;

    if (int error = open_disciplines(terminal)) {
        printk("init_dev: ldisc open failed, clearing slot %d\n", index);
        // The records are installed by now, so they must come out of the slots too; `give_back`
        // would leave the slots pointing at freed memory.
        tty_free_pair(terminal, index);
        return error;
    }
    result = &terminal;
    return 0;
}

// The device that an open of /dev/tty, the foreground console or /dev/console stands for.
int resolve_device(dev_t& device, file& file, bool& no_ctty)
{
    if (device == make_dev(tty_auxiliary_major, 0)) {
        if (!current->tty)
            return -ENXIO;
        device = current->tty->device;
        // The flag is for the driver's open alone; `tty_open` puts the caller's flags back
        // afterwards.
        file.f_flags |= O_NONBLOCK;
    } else if (device == make_dev(tty_major, 0)) {
        // Minor 0 stands for the console in front, and the consoles themselves start at minor 1:
        // foreground console 2 gives minor 3.
        device = make_dev(tty_major, foreground_console() + 1);
        no_ctty = true;
    } else if (device == make_dev(tty_auxiliary_major, 1)) {
        // The first registered console that can name a device is the one taken.
        console* owner = console_list.find([](const console& each) { return each.device != nullptr; });
        if (!owner)
            return -ENODEV;
        device = owner->device(*owner);
        file.f_flags |= O_NONBLOCK;
        no_ctty = true;
    } else if (device == make_dev(tty_auxiliary_major, 2)) {
        return -ENODEV;
    }
    return 0;
}

void acquire_ctty(tty& terminal)
{
    current->tty = &terminal;
    current->old_tty_pgrp = 0;
    terminal.session = current->session;
    terminal.pgrp = current->pgrp;
}

// A driver's tables that do not agree with the terminal are a fault: nothing is freed then.
bool tables_consistent(const tty& terminal, unsigned index)
{
    const tty_driver& driver = *terminal.driver;
    const char* device = kdevname(terminal.device);
    // The range is checked first, because the tests below index the tables with it.
    if (index >= driver.num) {
        printk("release_dev: bad idx when trying to free (%s)\n", device);
        return false;
    }
    const tty_slot& slot = driver.table[index];
    if (slot.terminal != &terminal) {
        printk("release_dev: driver.table[%d] not tty for (%s)\n", index, device);
        return false;
    }
    if (slot.settings != terminal.termios) {
        printk("release_dev: driver.termios[%d] not termios for (%s)\n", index, device);
        return false;
    }
    if (slot.locked != terminal.termios_locked) {
        printk("release_dev: driver.termios_locked[%d] not termios_locked for (%s)\n", index, device);
        return false;
    }
    // A driver without a counterpart has no partner to compare.
    if (!driver.other)
        return true;
    const tty* partner = terminal.link;
    const tty_slot& other = driver.other->table[index];
    if (!partner || other.terminal != partner) {
        printk("release_dev: other->table[%d] not o_tty for (%s)\n", index, device);
        return false;
    }
    if (other.settings != partner->termios) {
        printk("release_dev: other->termios[%d] not o_termios for (%s)\n", index, device);
        return false;
    }
    if (other.locked != partner->termios_locked) {
        printk("release_dev: other->termios_locked[%d] not o_termios_locked for (%s)\n", index, device);
        return false;
    }
    if (partner->link != &terminal) {
        printk("release_dev: bad pty pointers\n");
        return false;
    }
    return true;
}

// Wakes whoever still sleeps on a side that is going away. Tells how many queues had sleepers.
int wake_sleepers(tty& side)
{
    int woken = 0;
    wait_queue* queues[] = {&side.read_wait, &side.write_wait};
    for (wait_queue* queue : queues) {
        if (queue->has_sleepers()) {
            __wake_up(*queue, task_state::interruptible | task_state::uninterruptible);
            woken++;
        }
    }
    return woken;
}

// Keeps a count from staying negative. The format must take the count first and the name second.
void drop_count(tty& side, const char* format)
{
    if (--side.count < 0) {
        printk(format, side.count, tty_format_name(&side).text);
        side.count = 0;
    }
}

// The old discipline is closed while its functions are still in place. `c_line` is changed as
// well, because the settings may stay in the slot for the next open and must name the discipline
// in use.
void return_to_standard_discipline(tty& side)
{
    if (side.ldisc.close)
        side.ldisc.close(side);
    side.ldisc = ldisc_table[N_TTY];
    side.termios->c_line = N_TTY;
}

} // namespace

int tty_open(inode& node, file& file)
{
    unsigned saved_flags = file.f_flags;
    for (;;) {
        // Worked out afresh on each round, as are the device and the flags, since the last round
        // may have changed them.
        bool no_ctty = file.f_flags & O_NOCTTY;
        dev_t device = node.i_rdev;
        if (int error = resolve_device(device, file, no_ctty)) {
            file.f_flags = saved_flags;
            return error;
        }
        tty* opened = nullptr;
        if (int error = init_dev(device, opened)) {
            file.f_flags = saved_flags;
            return error;
        }
        tty& terminal = *opened;
        // Set before the driver's open, because `release_dev` finds the terminal through the file
        // if that open fails.
        file.private_data = &terminal;
        file_list_move(file, &terminal.files);
        tty_count_check(terminal, "tty_open");
        if (terminal.is_master())
            no_ctty = true;

        int result = terminal.ops().open ? terminal.ops().open(terminal, file) : -ENODEV;
        file.f_flags = saved_flags;
        // The exclusive flag is tested after the driver's open, so a refusal here also has to be
        // undone by the release below.
        if (result == 0 && terminal.flags.has(tty_flag::exclusive) && !is_super_user())
            result = -EBUSY;
        if (result) {
            release_dev(file);
            if (result != -ERESTARTSYS)
                return result;
            // A restart code with no signal pending means that the open should be tried again
            // here. The record may be gone after the release, so the round starts over from the
            // device number.
            if (signal_pending())
                return -ERESTARTSYS;
            yield_processor();
            file.f_op = &tty_file_ops;
            continue;
        }

        // Only a session leader without a terminal takes one, and only if no other session has it.
        if (!no_ctty && current->session_leader && !current->tty && terminal.session == 0)
            acquire_ctty(terminal);
        // The warning comes on a first open of a callout device, and five times at most in all.
        if (terminal.is_callout() && terminal.count == 1 && obsolete_warnings < 5) {
            printk(KERN_WARNING "tty: process %d (%s) used obsolete /dev/%s - update software to use "
                                "/dev/ttyS%d\n",
                   current->pid, current->command_name, tty_format_name(&terminal).text,
                   terminal.index() + terminal.driver->name_base);
            obsolete_warnings++;
        }
        return 0;
    }
}

int tty_file_release(inode&, file& file)
{
    release_dev(file);
    return 0;
}

void tty_free_pair(tty& terminal, unsigned index)
{
    // Both pointers are read before anything is freed, since `link` lies in a record that the loop
    // gives back.
    tty* sides[] = {terminal.link, &terminal};
    for (tty* side : sides) {
        if (!side)
            continue;
        tty_driver& driver = *side->driver;
        tty_slot& slot = driver.table[index];
        slot.terminal = nullptr;
        // Without this flag the settings stay in the slot for the next open. The locked settings
        // stay in either case.
        if (driver.flags.has(tty_driver_flag::reset_termios))
            kfree(exchange(slot.settings, nullptr));
        side->magic = 0;
        if (driver.refcount)
            --*driver.refcount;
        free_pages(side, 0);
    }
}

void release_dev(file& file)
{
    tty* held = static_cast<tty*>(file.private_data);
    if (tty_check_record(held, inode_of(file).i_rdev, "release_dev"))
        return;
    tty& terminal = *held;
    tty_count_check(terminal, "release_dev");
    // The file leaves the asynchronous notification list before the terminal can go away.
    tty_fasync(-1, file, false);

    unsigned index = terminal.index();
    bool master = terminal.is_master();
    tty* partner = terminal.link;
    if (!tables_consistent(terminal, index))
        return;

    // The driver's close sees the counts with this open still in them. `pty_close` relies on that:
    // a slave count of 2 is the master's hold and the last opener.
    if (terminal.ops().close)
        terminal.ops().close(terminal, file);

    bool closing, partner_closing;
    for (;;) {
        // Tells what the counts will come to once this open is taken off. A closing master also
        // takes its hold off the slave, so there a slave count of 1 means that nobody else has it.
        closing = terminal.count <= 1;
        partner_closing = partner && partner->count <= (master ? 1 : 0);
        int woken = 0;
        if (closing)
            woken += wake_sleepers(terminal);
        if (partner_closing)
            woken += wake_sleepers(*partner);
        // A yield lets the woken tasks leave, and counts may change meanwhile, so both answers are
        // worked out again.
        if (!woken)
            break;
        printk("release_dev: %s: read/write wait queue active!\n", tty_format_name(&terminal).text);
        yield_processor();
    }

    // The counts drop after the last yield above, so the two answers still match them.
    if (master) // NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker): a master always has its slave
        drop_count(*partner, "release_dev: bad pty slave count (%d) for %s\n");
    drop_count(terminal, "release_dev: bad tty->count (%d) for %s\n");

    // The file must not stay on a list inside a record that may be freed below.
    file.private_data = nullptr;
    file_list::remove(file);

    if (closing)
        terminal.set_flag(tty_flag::closing);
    if (partner_closing)
        partner->set_flag(tty_flag::closing);
    // Tasks and the console redirection must let go of the terminal before its record can be
    // freed.
    if (closing || partner_closing) {
        tty_forget_ctty(&terminal, partner);
        if (console_redirect == &terminal || (partner && console_redirect == partner))
            console_redirect = nullptr;
    }
    // A pair goes only when both sides are done. If the master closes while the slave is open
    // once, the slave's count goes from 2 to 1 and both records stay; the slave's last close then
    // finds the master at 0 and frees both.
    if (!closing || (partner && !partner_closing))
        return;

    return_to_standard_discipline(terminal);
    if (partner) {
        if (partner->ldisc.close)
            partner->ldisc.close(*partner);
        partner->ldisc = ldisc_table[N_TTY];
    }
    // Nothing queued for these records may run after they are freed.
    task_queue_run(tq_timer);
    task_queue_run(tq_scheduler);
    tty_free_pair(terminal, index);
}

// Clears the controlling terminal of each task that has either one. `second` is null for a
// terminal without a partner, so a task's own pointer is tested first.
void tty_forget_ctty(const tty* first, const tty* second)
{
    irq_guard guard;
    for (task& each : all_tasks)
        if (each.tty && (each.tty == first || each.tty == second))
            each.tty = nullptr;
}
