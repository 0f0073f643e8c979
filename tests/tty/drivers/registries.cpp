// Looks at the terminal core's registries, names and speeds, and at the misc devices, from inside.
#include <kavro/abi/errno.h>
#include <kavro/chardev/misc.h>
#include <kavro/core/initcall.h>
#include <kavro/core/log.h>
#include <kavro/tty/serial.h>
#include <kavro/tty/tty.h>
#include <kavro/vfs/device.h>
#include <support/check.h>

namespace {

tty_slot first_table[4], second_table[4];
tty_driver first_driver, second_driver;
// Shared by both drivers, because second_driver starts as a copy of first_driver and keeps its
// refcount pointer.
int users = 0;

void drivers_and_names()
{
    // With the installed flag, registration returns 0 without linking the driver, so a local
    // object will do here.
    tty_driver installed = {.name = "never%d", .flags = tty_driver_flag::installed};
    CHECK_EQ(tty_register_driver(installed), 0);
    CHECK(!installed.link.linked());

    // Asked for any major, it gets one and keeps it.
    first_driver = {.driver_name = "first",
                    .name = "first/%d",
                    .major = 0,
                    .num = 4,
                    .refcount = &users,
                    .table = first_table,
                    .ops = {.write = [](tty&, tty_output bytes) { return ssize_t(bytes.size()); }}};
    int major = tty_register_driver(first_driver);
    CHECK_GT(major, 0);
    CHECK_EQ(first_driver.major, unsigned(major));
    // Only write was supplied above, so a non-null put_char shows that registration fills in a
    // default.
    CHECK(first_driver.ops.put_char != nullptr);

    // A second driver on the same major, above it.
    second_driver = first_driver;
    // The copy was taken after registration, so it carries the major already chosen instead of 0.
    // Registering it therefore returns 0, not a new major.
    second_driver.driver_name = "second";
    second_driver.name = "second/%d";
    // With num at 4 for both, the first driver covers minors 0 to 3 and the second 4 to 7. Minor 3
    // finds the first, 7 the second, and 8 neither.
    second_driver.minor_start = 4;
    second_driver.table = second_table;
    CHECK_EQ(tty_register_driver(second_driver), 0);
    CHECK(tty_find_driver(make_dev(major, 3)) == &first_driver);
    CHECK(tty_find_driver(make_dev(major, 7)) == &second_driver);
    CHECK(tty_find_driver(make_dev(major, 8)) == nullptr);

    // Unregistering one hands the major to the other; the last gives it back.
    CHECK_EQ(tty_unregister_driver(first_driver), 0);
    CHECK_EQ(tty_unregister_driver(first_driver), -ENOENT);
    CHECK(lookup_char_device(major) != nullptr);
    CHECK_EQ(tty_unregister_driver(second_driver), 0);
    CHECK(lookup_char_device(major) == nullptr);

    CHECK_EQ(strcmp(tty_format_name(nullptr).text, "NULL tty"), 0);
}

void disciplines()
{
    // The num of 9 differs on purpose from the slot used below: the table entry ends up with 3,
    // the number passed to the call.
    tty_ldisc spare = {.name = "spare", .num = 9};
    CHECK_EQ(tty_register_ldisc(16, &spare), -EINVAL);
    CHECK_EQ(tty_register_ldisc(-1, &spare), -EINVAL);
    CHECK_EQ(tty_register_ldisc(3, &spare), 0);
    CHECK(ldisc_table[3].defined);
    CHECK_EQ(ldisc_table[3].num, 3);
    // A null discipline empties the slot, which leaves the table as it was before this test.
    CHECK_EQ(tty_register_ldisc(3, nullptr), 0);
    CHECK(!ldisc_table[3].defined);
    CHECK(ldisc_table[N_TTY].defined);
}

tty speed_terminal;
termios speed_settings;

// Both inputs are rewritten on each call, so an alternative speed from one check does not leak
// into the next.
int rate_of(u32 cflag, int alt_speed = 0)
{
    speed_settings.c_cflag = cflag;
    speed_terminal.alt_speed = alt_speed;
    return tty_get_baud_rate(speed_terminal);
}

void speeds()
{
    // Must come before the first rate_of call, which changes speed_settings and expects the
    // terminal to see it through this pointer.
    speed_terminal.termios = &speed_settings;
    CHECK_EQ(rate_of(B9600), 9600);
    CHECK_EQ(rate_of(B57600), 57600);
    CHECK_EQ(rate_of(B4000000), 4000000);
    // B38400 gives way to a non-zero alt_speed, here 57600. The second call must give the same
    // answer once speed_warned is set.
    CHECK_EQ(rate_of(B38400, 57600), 57600);
    CHECK_EQ(rate_of(B38400, 57600), 57600);
    CHECK(speed_terminal.speed_warned);
    // CBAUDEX with no speed bits names no rate: the result is 0 and the bit is cleared in the
    // terminal's own settings.
    CHECK_EQ(rate_of(CBAUDEX), 0);
    CHECK_EQ(speed_settings.c_cflag & CBAUDEX, 0u);
}

misc_device dynamic_ones[2] = {{.minor = misc_dynamic_minor, .name = "one"},
                               {.minor = misc_dynamic_minor, .name = "two"}};
misc_device fixed_one = {.minor = 200, .name = "fixed"};

void misc_devices()
{
    CHECK_EQ(misc_register(dynamic_ones[0]), 0);
    CHECK_EQ(misc_register(dynamic_ones[1]), 0);
    CHECK_EQ(dynamic_ones[0].minor, 63u);
    CHECK_EQ(dynamic_ones[1].minor, 62u);
    // Registration replaced the dynamic marker with 63, and a device that is still registered is
    // refused.
    CHECK_EQ(misc_register(dynamic_ones[0]), -EBUSY);
    CHECK_EQ(misc_register(fixed_one), 0);
    CHECK_EQ(misc_deregister(dynamic_ones[0]), 0);
    CHECK_EQ(misc_deregister(dynamic_ones[0]), -EINVAL);
    // The freed minor is the highest free one again.
    misc_device again = {.minor = misc_dynamic_minor, .name = "again"};
    // Minor 62 is still held by the second device, so 63 is the only one of the two that can be
    // handed out.
    CHECK_EQ(misc_register(again), 0);
    CHECK_EQ(again.minor, 63u);
    CHECK_EQ(misc_deregister(again), 0);
    CHECK_EQ(misc_deregister(dynamic_ones[1]), 0);
    CHECK_EQ(misc_deregister(fixed_one), 0);
}

// The serial line's text for /proc/tty/driver/serial, before anybody opened it.
void serial_text()
{
    tty_driver* serial = tty_find_driver(make_dev(tty_major, 64));
    // Stops here if the lookup fails, since the calls below go through this pointer.
    if (!CHECK(serial && serial->ops.read_proc))
        return;
    static char page[4096];
    char* start = nullptr;
    bool eof = false;
    int length = serial->ops.read_proc(page, start, 0, sizeof page, eof, nullptr);
    CHECK_GT(length, 0);
    // The zero tx and rx counts hold only while the line is unused. The length check leaves out
    // the literal's terminating zero.
    const char expected[] = "serinfo:1.0 driver:0.2 revision:1\n"
                            "0: uart:16550A port:AC000000 irq:17 tx:0 rx:0 CTS|DSR|CD\n";
    CHECK_EQ(length, int(sizeof expected - 1));
    CHECK_EQ(memcmp(page, expected, sizeof expected - 1), 0);
    // Read from beyond its end, the text has nothing more.
    CHECK_EQ(serial->ops.read_proc(page, start, 4000, 96, eof, nullptr), 0);
}

// Giving the line to a port found later, and taking it away again.
void serial_registration()
{
    rs_port_config config = {.port = 0xac000000, .irq = 17};
    CHECK_EQ(register_serial(config), 0);
    rs_port_config elsewhere = {.port = 0x3f8, .irq = 4};
    CHECK_EQ(register_serial(elsewhere), -1);
    unregister_serial(0);
    CHECK_EQ(register_serial(elsewhere), 0);
    unregister_serial(0);
    // Puts the line back on its original port, so it ends as it began.
    CHECK_EQ(register_serial(config), 0);
}

void check_registries()
{
    // Goes first because serial_registration moves the line between ports, while the expected text
    // names the port and interrupt found at boot.
    serial_text();
    serial_registration();
    drivers_and_names();
    disciplines();
    speeds();
    misc_devices();
    checks_done(0);
}

INITCALL(check_registries);

} // namespace
