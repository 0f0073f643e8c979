// Starting the terminal layer: the disciplines early, before any allocator but the boot one; the
// drivers later, with the other character devices.

#include "tty_internal.h"

#include <kavro/console/keyboard.h>
#include <kavro/console/vc.h>
#include <kavro/core/log.h>

const vt_operations* tty_vt;

namespace {

tty_slot ctty_table[1];
tty_slot sysconsole_table[1];
tty_slot vc_master_table[1];

// They only make their device numbers reach the terminal core, whose open turns them into others.
tty_driver ctty_driver;
tty_driver sysconsole_driver;
tty_driver vc_master_driver;

void register_system_driver(tty_driver& driver, const char* complaint)
{
    if (tty_register_driver(driver) < 0)
        panic("%s", complaint);
}

} // namespace

void tty_register_vt(const vt_operations& operations)
{
    tty_vt = &operations;
}

void tty_early_init()
{
    for (tty_ldisc& slot : ldisc_table)
        slot = {};
    tty_register_ldisc(N_TTY, &n_tty_ldisc);
    vt_console_init();
}

void tty_dev_init()
{
    ctty_driver = {
        .driver_name = "/dev/tty",
        .name = "tty",
        .major = tty_auxiliary_major,
        .minor_start = 0,
        .type = tty_type::system,
        .subtype = tty_subtype::controlling,
        .table = ctty_table,
    };
    register_system_driver(ctty_driver, "Couldn't register /dev/tty driver\n");

    sysconsole_driver = ctty_driver;
    sysconsole_driver.driver_name = "/dev/console";
    sysconsole_driver.name = "console";
    sysconsole_driver.minor_start = 1;
    sysconsole_driver.subtype = tty_subtype::system_console;
    sysconsole_driver.table = sysconsole_table;
    register_system_driver(sysconsole_driver, "Couldn't register /dev/console driver\n");

    vt_console_init_names();

    vc_master_driver = ctty_driver;
    vc_master_driver.driver_name = "/dev/vc/0";
    vc_master_driver.name = "vc/0";
    vc_master_driver.major = tty_major;
    vc_master_driver.subtype = tty_subtype::foreground_console;
    vc_master_driver.table = vc_master_table;
    register_system_driver(vc_master_driver, "Couldn't register /dev/tty0 driver\n");

    kbd_boot_init();
    pty_dev_init();
    vcs_dev_init();
}
