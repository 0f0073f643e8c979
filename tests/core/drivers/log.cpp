// The kernel log through its syslog interface: levels and line continuation, a message longer than the
// line buffer, the reading types with stores that fault, and the console level.
//
// Faults come from the guard page behind a virtual area; the init thread may pass kernel addresses as a
// program's.
#include <asm/uaccess.h>
#include <kavro/core/initcall.h>
#include <kavro/core/log.h>
#include <kavro/lib/string.h>
#include <kavro/memory/vmalloc.h>
#include <support/check.h>

namespace {

constexpr int ring_size = 16384;

enum : int {
    read_consume = 2,
    read_all = 3,
    read_clear = 4,
    clear = 5,
    console_off = 6,
    console_on = 7,
    console_level = 8
};

char text[ring_size + 64];

// The newest `length` characters of the log.
const char* tail(int length)
{
    int got = syslog_action(read_all, as_user_ptr(text), length);
    CHECK_EQ(got, length);
    text[got] = '\0';
    return text;
}

bool ends_with(const char* whole, const char* end)
{
    size_t a = strlen(whole), b = strlen(end);
    return a >= b && strings_equal(whole + a - b, end);
}

void levels_and_continuation()
{
    printk(KERN_ALERT "first\n" KERN_INFO "second\n");
    CHECK(strings_equal(tail(19), "<1>first\n<6>second\n"));
    printk("x ");
    printk("y\n");
    CHECK(strings_equal(tail(7), "<4>x y\n"));
    // Only 0 to 7 make a level; a prefix in the middle of an unfinished line stays text.
    printk("<8>eight\n");
    CHECK(strings_equal(tail(12), "<4><8>eight\n"));
    printk("part ");
    printk(KERN_ERR "rest\n");
    CHECK(strings_equal(tail(16), "<4>part <3>rest\n"));
}

// Cut at the end of the line buffer, whatever the format asks for.
void long_message_is_cut()
{
    static char huge[3000];
    memset(huge, 'h', sizeof huge - 1);
    int produced = printk("%s!\n", huge);
    CHECK_LE(produced, 1021);
    CHECK_GT(produced, 900);
    CHECK_EQ(syslog_action(read_all, as_user_ptr(text), 1100), 1100);
    text[1100] = '\0';
    CHECK(strchr(text, '!') == nullptr);
    printk("\n");
}

void errors()
{
    CHECK_EQ(syslog_action(-1, nullptr, 0), -EINVAL);
    CHECK_EQ(syslog_action(9, nullptr, 0), -EINVAL);
    CHECK_EQ(syslog_action(read_all, nullptr, 10), -EINVAL);
    CHECK_EQ(syslog_action(read_all, as_user_ptr(text), -1), -EINVAL);
    CHECK_EQ(syslog_action(read_consume, as_user_ptr(text), 0), 0);
    CHECK_EQ(syslog_action(console_level, nullptr, 0), -EINVAL);
    CHECK_EQ(syslog_action(console_level, nullptr, 9), -EINVAL);
    CHECK_EQ(syslog_action(console_off, nullptr, 0), 0);
    CHECK_EQ(console_loglevel, 1);
    CHECK_EQ(syslog_action(console_on, nullptr, 0), 0);
    CHECK_EQ(console_loglevel, 7);
    CHECK_EQ(syslog_action(console_level, nullptr, 3), 0);
    CHECK_EQ(console_loglevel, 3);
    syslog_action(console_on, nullptr, 0);
}

// A store that faults ends the read: types 3 and 4 answer -EFAULT; type 2 keeps the character that it
// could not store, and answers what it stored.
void faulting_reads(char* area)
{
    char* last_bytes = area + PAGE_SIZE - 5;
    printk("abcdefghij\n");
    CHECK_EQ(syslog_action(read_all, as_user_ptr(last_bytes), 10), -EFAULT);
    CHECK_EQ(syslog_action(read_clear, as_user_ptr(last_bytes), 10), -EFAULT);

    // Drain the unread text first.
    while (read_once(log_ring_length) > 0)
        syslog_action(read_consume, as_user_ptr(text), sizeof text - 1);
    printk("0123456789\n");
    u32 unread = log_ring_length;
    CHECK_EQ(unread, 14u);
    CHECK_EQ(syslog_action(read_consume, as_user_ptr(last_bytes), 10), 5);
    CHECK_EQ(memcmp(last_bytes, "<4>01", 5), 0);
    // Each fault that a fix-up resolves adds a line of its own behind the unread text.
    CHECK_EQ(syslog_action(read_consume, as_user_ptr(area + PAGE_SIZE), 10), -EFAULT);
    CHECK_EQ(syslog_action(read_consume, as_user_ptr(text), 9), 9);
    CHECK_EQ(memcmp(text, "23456789\n", 9), 0);
}

// The ring keeps the newest 16 KB; a clear limits the reading to what came after it.
void ring_keeps_the_newest()
{
    for (int i = 0; i < 1400; i++)
        printk("line %04d\n", i);
    CHECK_EQ(syslog_action(read_all, as_user_ptr(text), ring_size + 50), ring_size);
    text[ring_size] = '\0';
    CHECK(ends_with(text, "<4>line 1399\n"));
    CHECK_EQ(syslog_action(clear, nullptr, 0), 0);
    printk("after\n");
    CHECK_EQ(syslog_action(read_clear, as_user_ptr(text), 100), 9);
    CHECK_EQ(memcmp(text, "<4>after\n", 9), 0);
    CHECK_EQ(syslog_action(read_all, as_user_ptr(text), 100), 0);
}

char shown[4096];
size_t shown_length;

void capture(console&, const char* text, size_t length)
{
    for (size_t i = 0; i < length && shown_length + 1 < sizeof shown; i++)
        shown[shown_length++] = text[i];
}

// The command line names "fake0": the console of that name is enabled, made /dev/console and shown the log
// so far, without the levels; another console is not enabled at all.
void consoles()
{
    static console fake = {.name = "fake", .write = capture, .flags = console_flag::replay_log};
    static console other = {.name = "other", .write = capture};
    register_console(fake);
    CHECK(fake.flags.has(console_flag::enabled));
    CHECK(fake.flags.has(console_flag::console_device));
    CHECK_EQ(fake.index, 0);
    CHECK(console_list.first() == &fake);
    CHECK(strstr(shown, "Core set-up done.\n") != nullptr);
    CHECK(strstr(shown, "<4>") == nullptr);

    register_console(other);
    CHECK(!other.flags.has(console_flag::enabled));
    CHECK_EQ(unregister_console(other), 1);

    shown_length = 0;
    printk(KERN_INFO "shown\n" KERN_DEBUG "hidden\n");
    shown[shown_length] = '\0';
    CHECK(strings_equal(shown, "shown\n"));
    console_print("direct\n");
    shown[shown_length] = '\0';
    CHECK(strings_equal(shown, "shown\ndirect\n"));
    CHECK_EQ(unregister_console(fake), 0);
    CHECK_EQ(unregister_console(fake), 1);
}

void run_log_checks()
{
    consoles();
    auto* area = static_cast<char*>(vmalloc(PAGE_SIZE));
    CHECK(area != nullptr);
    levels_and_continuation();
    long_message_is_cut();
    errors();
    faulting_reads(area);
    ring_keeps_the_newest();
    vfree(area);
    checks_done();
}
INITCALL(run_log_checks);

} // namespace
