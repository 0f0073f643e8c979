// /proc/tty: the terminal drivers and line disciplines, and a file for each driver that has a text.
//
// The terminal core adds and removes the drivers' files as drivers come and go.
#include "proc_tree.h"

#include <kavro/abi/stat.h>
#include <kavro/tty/driver.h>
#include <kavro/tty/ldisc.h>

namespace {

// Builds the tty part of the /proc tree at boot, then keeps one file per driver in step as drivers
// come and go. The two listings walk `tty_driver_list` and `ldisc_table` themselves, so adding or
// removing a driver needs no change to them. The per-driver files do, and `driver.proc_entry`
// records whether a driver has one.
proc_entry* proc_tty_ldisc_dir;
proc_entry* proc_tty_driver_dir;

struct type_text {
    tty_type type;
    tty_subtype subtype;
    bool any_subtype;
    const char* text;
};

// The first match wins, so a type's `any_subtype` row must come after its specific ones; placed
// earlier, it would turn "serial:callout" into plain "serial".
constexpr type_text type_texts[] = {
    {tty_type::system, tty_subtype::controlling, false, "system:/dev/tty"},
    {tty_type::system, tty_subtype::foreground_console, false, "system:vtmaster"},
    {tty_type::system, tty_subtype::system_console, false, "system:console"},
    {tty_type::system, {}, true, "system"},
    {tty_type::console, {}, true, "console"},
    {tty_type::serial, tty_subtype::callout, false, "serial:callout"},
    {tty_type::serial, {}, true, "serial"},
    {tty_type::pty, tty_subtype::master, false, "pty:master"},
    {tty_type::pty, tty_subtype::slave, false, "pty:slave"},
    {tty_type::pty, {}, true, "pty"},
};

void put_driver_line(proc_text& text, const tty_driver& driver)
{
    // Two ints of up to 11 characters, the dash and the terminator fill exactly 24. Start 64 with
    // 4 devices gives "64-67"; with one, "64".
    char range[24];
    if (driver.num >= 2)
        snprintf(range, sizeof range, "%d-%d", driver.minor_start, driver.minor_start + driver.num - 1);
    else
        snprintf(range, sizeof range, "%d", driver.minor_start);
    char type[24];
    const char* type_name = nullptr;
    for (const type_text& each : type_texts) {
        if (each.type == driver.type && (each.any_subtype || each.subtype == driver.subtype)) {
            type_name = each.text;
            break;
        }
    }
    // Only a type without any row gets here, as each listed type ends in a catch-all.
    if (!type_name) {
        snprintf(type, sizeof type, "type:%d.%d", static_cast<int>(driver.type),
                 static_cast<int>(driver.subtype));
        type_name = type;
    }
    text.print("%-20s /dev/%-8s %3d %7s %s\n", driver.driver_name ? driver.driver_name : "unknown",
               driver.name ? driver.name : "", driver.major, range, type_name);
}

void proc_tty_drivers_text(proc_text& text, void*)
{
    for (tty_driver& driver : tty_driver_list) {
        if (text.full())
            break;
        put_driver_line(text, driver);
    }
}

void proc_tty_ldiscs_text(proc_text& text, void*)
{
    for (size_t number = 0; number < ldisc_count; number++) {
        const tty_ldisc& discipline = ldisc_table[number];
        // Undefined slots are skipped but still counted, so the number printed is the table index.
        if (!discipline.defined)
            continue;
        text.print("%-10s %2d\n", discipline.name ? discipline.name : "???", static_cast<int>(number));
    }
}

} // namespace

BOOT_CODE void proc_tty_dirs_init()
{
    if (!proc_mkdir("tty", nullptr))
        return;
    proc_tty_ldisc_dir = proc_mkdir("tty/ldisc", nullptr);
    proc_tty_driver_dir = proc_mkdir("tty/driver", nullptr);
    create_proc_read_entry("tty/ldiscs", 0, nullptr, proc_read<proc_tty_ldiscs_text>);
    create_proc_read_entry("tty/drivers", 0, nullptr, proc_read<proc_tty_drivers_text>);
}

void proc_tty_add_driver(tty_driver& driver)
{
    // A second call for a driver that already has its file does nothing.
    if ((!driver.ops.read_proc && !driver.ops.write_proc) || !driver.driver_name || driver.proc_entry)
        return;
    proc_entry* entry = create_proc_entry(driver.driver_name, 0, proc_tty_driver_dir);
    if (!entry)
        return;
    entry->read_fn = driver.ops.read_proc;
    entry->write_fn = driver.ops.write_proc;
    // The entry keeps a bare pointer, so the driver must outlive it.
    entry->data = &driver;
    driver.proc_entry = entry;
}

void proc_tty_remove_driver(tty_driver& driver)
{
    if (!driver.proc_entry)
        return;
    // Removal goes by name, so `driver_name` must not have changed since the file was added.
    remove_proc_entry(driver.driver_name, proc_tty_driver_dir);
    // Lets the driver be added again.
    driver.proc_entry = nullptr;
}
