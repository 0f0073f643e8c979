// The lists of terminal drivers and line disciplines, and the checks that every entry point makes.
//
// Both lists change only at start-up or in process context, and are read without a lock.

#include "tty_internal.h"

#include <kavro/core/log.h>
#include <kavro/lib/format.h>
#include <kavro/memory/slab.h>
#include <kavro/proc/proc_entry.h>
#include <kavro/vfs/device.h>

// Registration here ties a driver to three places: the character-device table under its major, the
// driver list that lookups by device number walk, and the proc entries. Unregistering undoes this,
// but keeps the major alive while another listed driver still uses it. Disciplines sit in a fixed
// table indexed by number, and a new terminal record starts with the N_TTY entry, so that one must
// be registered before terminals are made.
list<tty_driver, &tty_driver::link> tty_driver_list;
tty_ldisc ldisc_table[ldisc_count];
semaphore tty_table_sem;

namespace {

void default_put_char(tty& terminal, u8 c)
{
    terminal.ops().write(terminal, tty_output(span<const u8>(&c, 1)));
}

void forget_slots(tty_driver& driver)
{
    // A driver without a table skips the loop altogether. Exchanging each pointer for null leaves
    // no stale address in a table that the driver may register again.
    for (unsigned i = 0; driver.table && i < driver.num; i++) {
        tty_slot& slot = driver.table[i];
        kfree(exchange(slot.settings, nullptr));
        kfree(exchange(slot.locked, nullptr));
        tty_unregister_devfs(driver, driver.minor_start + i);
    }
}

} // namespace

int tty_register_ldisc(int number, const tty_ldisc* discipline)
{
    // The cast folds both bounds into one test: -1 becomes a huge unsigned number and fails like
    // any number past the end.
    if (static_cast<unsigned>(number) >= ldisc_count)
        return -EINVAL;
    tty_ldisc& slot = ldisc_table[number];
    if (!discipline) {
        slot = {};
        slot.magic = 0;
        return 0;
    }
    // The table keeps a copy, so the two fields below must be set after it or the caller's values
    // would overwrite them.
    slot = *discipline;
    slot.defined = true;
    slot.num = number;
    return 0;
}

int tty_register_driver(tty_driver& driver)
{
    if (driver.flags.has(tty_driver_flag::installed))
        return 0;
    // This comes first because it can fail, and a failure then leaves the driver unlisted.
    int result = register_chrdev(driver.major, driver.name, tty_file_ops);
    if (result < 0)
        return result;
    if (driver.major == 0)
        driver.major = result;
    if (!driver.ops.put_char)
        driver.ops.put_char = default_put_char;
    tty_driver_list.push_front(driver);
    if (!driver.flags.has(tty_driver_flag::no_devfs))
        for (unsigned minor = driver.minor_start; minor < driver.minor_start + driver.num; minor++)
            tty_register_devfs(driver, 0, minor);
    proc_tty_add_driver(driver);
    return result;
}

int tty_unregister_driver(tty_driver& driver)
{
    if (driver.refcount && *driver.refcount)
        return -EBUSY;
    bool found = false;
    const char* other_name = nullptr;
    for (tty_driver& each : tty_driver_list) {
        if (&each == &driver)
            found = true;
        else if (each.major == driver.major)
            other_name = each.name;
    }
    if (!found)
        return -ENOENT;
    // The major is given up only with its last driver. Otherwise it is registered again under the
    // name of another driver that shares it.
    if (!other_name) {
        if (int error = unregister_chrdev(driver.major, driver.name))
            return error;
    } else {
        register_chrdev(driver.major, other_name, tty_file_ops);
    }
    tty_driver_list.remove(driver);
    forget_slots(driver);
    proc_tty_remove_driver(driver);
    return 0;
}

tty_driver* tty_find_driver(dev_t device)
{
    unsigned major = major_of(device);
    unsigned minor = minor_of(device);
    // The range is half open: a start of 64 with 4 minors matches 64 to 67. New drivers go to the
    // front, so of two overlapping ones the later wins.
    for (tty_driver& driver : tty_driver_list)
        if (driver.major == major && minor >= driver.minor_start && minor < driver.minor_start + driver.num)
            return &driver;
    return nullptr;
}

void tty_register_devfs(tty_driver&, unsigned, unsigned) {}
void tty_unregister_devfs(tty_driver&, unsigned) {}

tty_name tty_format_name(const tty* terminal)
{
    tty_name name;
    if (!terminal) {
        snprintf(name.text, sizeof name.text, "NULL tty");
        return name;
    }
    const tty_driver& driver = *terminal->driver;
    // The driver's name is itself the format. One without a conversion, such as "console", prints
    // as it stands and the number is ignored.
    snprintf(name.text, sizeof name.text, driver.name, terminal->index() + driver.name_base);
    return name;
}

bool tty_check_record(const tty* terminal, dev_t device, const char* routine)
{
    if (!terminal) {
        printk("Warning: null TTY for (%s) in %s\n", kdevname(device), routine);
        return true;
    }
    if (terminal->magic != tty_magic) {
        printk("Warning: bad magic number for tty struct (%s) in %s\n", kdevname(device), routine);
        return true;
    }
    return false;
}

void tty_count_check(const tty& terminal, const char* routine)
{
    int files = 0;
    for (file& each : terminal.files)
        if (each.private_data == &terminal)
            files++;
    // A slave whose master is open carries one count that no open file accounts for: two open
    // files then match a count of 3.
    if (terminal.is_pty() && terminal.driver->subtype == tty_subtype::slave && terminal.link &&
        terminal.link->count)
        files++;
    if (terminal.count != files)
        printk("Warning: dev (%s) tty->count(%d) != #fd's(%d) in %s\n", kdevname(terminal.device),
               terminal.count, files, routine);
}

void tty_init_record(tty& terminal)
{
    new (&terminal) tty{};
    terminal.ldisc = ldisc_table[N_TTY];
    // Both tasks keep the record's address, so it must stay where it is while either may run.
    terminal.flip.hand_over = {.routine = [](void* data) { tty_flip_to_ldisc(*static_cast<tty*>(data)); },
                               .data = &terminal};
    terminal.hangup_task = {.routine = [](void* data) { do_tty_hangup(static_cast<tty*>(data)); },
                            .data = &terminal};
}
