// Scan codes typed into the foreground console, and the bytes that its terminal receives: modifiers,
// locks, dead keys and composing, the keypad, typed numbers and the four translation modes.
#include <asm/exception_frame.h>
#include <asm/irqflags.h>
#include <kavro/abi/errno.h>
#include <kavro/abi/signal.h>
#include <kavro/abi/termios.h>
#include <kavro/console/keyboard.h>
#include <kavro/console/vc.h>
#include <kavro/core/initcall.h>
#include <kavro/core/log.h>
#include <kavro/core/signal.h>
#include <kavro/core/softirq.h>
#include <kavro/core/task.h>
#include <kavro/lib/string.h>
#include <kavro/tty/tty.h>
#include <support/check.h>

u8& kbd_mode_of(unsigned n);
bool& kbd_meta_escape_of(unsigned n);

namespace {

constinit tty terminal;
u8 received[256];
unsigned received_count;

void capture(tty&, span<const u8> chars, const tty_char_status*)
{
    for (u8 c : chars)
        if (received_count < sizeof received)
            received[received_count++] = c;
}

// A key code and whether it goes down or comes up.
struct event {
    u8 key;
    bool down;
};

termios settings;
unsigned unsent;
size_t chars_unsent(tty&)
{
    return unsent;
}
constinit tty_driver sending = {.ops = {.chars_in_buffer = chars_unsent}};

constexpr u8 shift = 42, right_shift = 54, control = 29, alt = 56, caps = 58, num = 69;

bool typed(const event* events, unsigned count, const char* expected, unsigned length)
{
    received_count = 0;
    for (unsigned i = 0; i < count; i++)
        handle_scancode(events[i].key, events[i].down);
    return received_count == length && memcmp(received, expected, length) == 0;
}

// Press and release each key in turn.
bool tapped(const u8* keys, unsigned count, const char* expected, unsigned length)
{
    received_count = 0;
    for (unsigned i = 0; i < count; i++) {
        handle_scancode(keys[i], true);
        handle_scancode(keys[i], false);
    }
    if (received_count != length || memcmp(received, expected, length) != 0)
        for (unsigned i = 0; i < received_count; i++)
            printk("received %u\n", received[i]);
    return received_count == length && memcmp(received, expected, length) == 0;
}

#define TYPES(text, ...)                                                                                     \
    do {                                                                                                     \
        static constexpr event events[] = {__VA_ARGS__};                                                     \
        CHECK(typed(events, sizeof events / sizeof *events, text, sizeof text - 1));                         \
    } while (0)
#define TAPS(text, ...)                                                                                      \
    do {                                                                                                     \
        static constexpr u8 keys[] = {__VA_ARGS__};                                                          \
        CHECK(tapped(keys, sizeof keys, text, sizeof text - 1));                                             \
    } while (0)

void keyboard_test()
{
    CHECK(vc_is_allocated(fg_console));
    terminal.driver_data = vt_record_table[fg_console];
    terminal.low_latency = true;
    terminal.ldisc.receive_buf = capture;
    vc_tty_table[fg_console] = &terminal;
    kbd_modes& modes = vt_record_table[fg_console]->keyboard;
    u8& mode = kbd_mode_of(unsigned(fg_console));

    // Plain keys, function and cursor keys.
    TAPS("a1 \x7f\t", 30, 2, 57, 14, 15);
    TAPS("\033[[A\033[A\033[D\033[3~", 59, 103, 105, 111);
    modes.cursor_keys_application = true;
    TAPS("\033OA", 103);
    modes.cursor_keys_application = false;
    TAPS("\r", 28);
    modes.newline = true;
    TAPS("\r\n", 28);
    modes.newline = false;

    // Modifiers: shift, both shifts, control, alt with an escape or with the eighth bit.
    TYPES("A!a", {shift, true}, {30, true}, {30, false}, {2, true}, {2, false}, {shift, false}, {30, true},
          {30, false});
    TYPES("Aa", {shift, true}, {right_shift, true}, {shift, false}, {30, true}, {30, false},
          {right_shift, false}, {30, true}, {30, false});
    TYPES("\x03\x00", {control, true}, {46, true}, {46, false}, {3, true}, {3, false}, {control, false});
    TYPES("\033a", {alt, true}, {30, true}, {30, false}, {alt, false});
    kbd_meta_escape_of(unsigned(fg_console)) = false;
    TYPES("\xe1", {alt, true}, {30, true}, {30, false}, {alt, false});
    kbd_meta_escape_of(unsigned(fg_console)) = true;

    // Caps lock shifts letters only, and shift with caps lock gives small letters.
    TAPS("A1", caps, 30, 2);
    TYPES("a", {shift, true}, {30, true}, {30, false}, {shift, false});
    TAPS("a", caps, 30);

    // A repeated press: autorepeat on sends it again, off drops it; so does a terminal without echo whose
    // driver still has characters to send.
    TYPES("aa", {30, true}, {30, true}, {30, false});
    modes.autorepeat = false;
    TYPES("a", {30, true}, {30, true}, {30, false});
    modes.autorepeat = true;
    terminal.termios = &settings;
    terminal.driver = &sending;
    settings.c_lflag = ECHO;
    unsent = 3;
    TYPES("aa", {30, true}, {30, true}, {30, false});
    settings.c_lflag = 0;
    TYPES("a", {30, true}, {30, true}, {30, false});
    unsent = 0;
    TYPES("aa", {30, true}, {30, true}, {30, false});
    terminal.termios = nullptr;
    terminal.driver = nullptr;

    // Dead keys: the accent table, a space or the accent itself, and a letter it does not combine with.
    u16 apostrophe = keymap_table[0][40];
    keymap_table[0][40] = key_symbol(kt_dead, 1);
    TAPS("\xe9", 40, 18);
    TAPS("'", 40, 57);
    // Twice the accent leaves it pending; a letter it does not combine with follows it.
    TAPS("", 40, 40);
    TAPS("'x", 45);
    keymap_table[0][40] = apostrophe;
    // Composing: control and the full stop, then two characters.
    TYPES("\xe5", {control, true}, {52, true}, {52, false}, {control, false}, {24, true}, {24, false},
          {30, true}, {30, false});

    // The keypad: editing keys without num lock, digits with it, letters in application mode.
    TAPS("\033[A\033[2~\033[G+*", 72, 82, 76, 78, 55);
    TAPS("80.\r", num, 72, 82, 83, 96);
    modes.application_keypad = true;
    TAPS("\033Ox\033OM", 72, 96);
    TYPES("8", {shift, true}, {72, true}, {72, false}, {shift, false});
    TAPS("\033OP", num);
    modes.application_keypad = false;
    TAPS("", num);

    // A number typed on the keypad with alt held goes out when alt is let go.
    TYPES("A", {alt, true}, {77, true}, {77, false}, {76, true}, {76, false}, {alt, false});

    // Unicode mode: the same number and a code point in a map go out as UTF-8.
    mode = kbd_unicode;
    TYPES("\xc3\xa9", {alt, true}, {80, true}, {80, false}, {81, true}, {81, false}, {81, true}, {81, false},
          {alt, false});
    u16 old = keymap_table[0][30];
    keymap_table[0][30] = 0x20ac;
    TAPS("\xe2\x82\xac", 30);
    keymap_table[0][30] = old;
    TAPS("a", 30);

    // Medium raw: key codes, with the release flag, also for a key that was never down.
    mode = kbd_medium_raw;
    TAPS("\x1e\x9e", 30);
    TYPES("\x9f", {31, false});
    // Raw: scan codes as they come.
    mode = kbd_raw;
    TAPS("\x1e\x9e\x2a\xaa", 30, shift);
    mode = kbd_translate;

    // Key codes past the maps have no symbol.
    TAPS("", 200, 255);
    TAPS("a", 30);

    // The reports: registers (when a keyboard interrupt saved them), memory and tasks, on the log.
    static const exception_frame frame = {};
    kbd_pt_regs = &frame;
    TYPES("", {100, true}, {70, true}, {70, false}, {100, false});
    kbd_pt_regs = nullptr;
    TYPES("", {shift, true}, {70, true}, {70, false}, {shift, false});
    TYPES("", {control, true}, {70, true}, {70, false}, {control, false});

    // The spawn-console key signals the process that asked for it, and forgets one that is gone.
    u16 key = keymap_table[0][120];
    keymap_table[0][120] = key_symbol(kt_special, 18);
    vt_spawn_pid = current->pid;
    vt_spawn_signal = SIGUSR1;
    TAPS("", 120);
    CHECK(rm_sig_from_queue(SIGUSR1, *current));
    CHECK_EQ(vt_spawn_pid, current->pid);
    vt_spawn_pid = 30000;
    TAPS("", 120);
    CHECK_EQ(vt_spawn_pid, 0);
    keymap_table[0][120] = key;

    vc_tty_table[fg_console] = nullptr;

    // Switching: alt and a function key names a console; alt and left looks for the nearest allocated
    // console below, wrapping past 0. The request is withdrawn before the console tasklet acts on it.
    CHECK_EQ(fg_console, 0);
    CHECK_EQ(vc_alloc_console(2), 0);
    {
        irq_guard quiet;
        TYPES("", {alt, true}, {60, true}, {60, false}, {alt, false});
        CHECK_EQ(requested_console, 1);
        TYPES("", {alt, true}, {105, true}, {105, false}, {alt, false});
        CHECK_EQ(requested_console, 2);
        TYPES("", {alt, true}, {106, true}, {106, false}, {alt, false});
        CHECK_EQ(requested_console, 2);
        requested_console = -1;
    }

    // The lights show the front console's lock flags, a value a program set, or registered bits of
    // memory; a switch brings those of the new console.
    static unsigned lit = 99;
    kbd_ledfunc = [](unsigned leds) { lit = leds; };
    auto run_tasklets = [] {
        run_softirqs();
        irq_enable();
    };
    modes.leds = 4;
    kbd_update_leds();
    CHECK_EQ(lit, 4u);
    kbd_set_led_value(unsigned(fg_console), 1);
    run_tasklets();
    CHECK_EQ(lit, 1u);
    kbd_set_led_value(unsigned(fg_console), 8);
    run_tasklets();
    CHECK_EQ(lit, 4u);
    static u8 flags = 1;
    kbd_register_led_bit(unsigned(fg_console), 0, &flags, 1);
    kbd_update_leds();
    CHECK_EQ(lit, 5u);
    flags = 0;
    modes.leds = 5;
    kbd_update_leds();
    CHECK_EQ(lit, 4u);
    kbd_register_led_bit(unsigned(fg_console), 3, nullptr, 0);
    kbd_update_leds();
    CHECK_EQ(lit, 5u);
    vt_record_table[2]->keyboard.leds = 2;
    vc_redraw_screen(2, true);
    run_tasklets();
    CHECK_EQ(lit, 2u);
    vc_redraw_screen(0, true);
    run_tasklets();
    CHECK_EQ(lit, 5u);
    kbd_ledfunc = nullptr;
    modes.leds = 0;
    CHECK_EQ(kbd_get_keycode(30), -EINVAL);
    checks_done(0);
    // Control, alt and the keypad's dot: the reboot key restarts the machine.
    TYPES("", {control, true}, {alt, true}, {83, true});
}
INITCALL(keyboard_test);

} // namespace
