// Keyboard translation: key events become the byte stream of the foreground console.
//
// The modifier state, the keys that are down, a pending accent and a number being typed follow the
// foreground console; translation mode, locks and lights belong to each console. This machine has no
// keyboard controller, so the hardware hooks below answer for a driver that is not there.

#include <asm/irqflags.h>
#include <asm/memory_info.h>
#include <asm/traps.h>
#include <kavro/chardev/random.h>
#include <kavro/console/keyboard.h>
#include <kavro/console/vc.h>
#include <kavro/core/log.h>
#include <kavro/core/sched.h>
#include <kavro/core/signal.h>
#include <kavro/core/softirq.h>
#include <kavro/core/system.h>
#include <kavro/core/wait_queue.h>
#include <kavro/tty/tty.h>

// A second listener for the lights, which may stay null: kbd_update_leds calls it after the driver
// hook, and only when the value has changed.
void (*kbd_ledfunc)(unsigned leds);
// The registers of the interrupt that a keyboard driver is handling, for the register report.
const exception_frame* kbd_pt_regs;
extern int last_console;

namespace {

// What a console keeps of the keyboard besides the modes that its terminal emulation sets.
struct kbd_state {
    u8 lockstate = 0;
    u8 slockstate = 0;
    u8 ledmode = 0; // 0 the lock flags, 1 the value set by a program, 2 registered memory bits
    u8 default_leds = 0;
    u8 kbdmode = kbd_translate;
    bool meta_escape = true;
};

constexpr u8 led_caps_lock = 4, led_num_lock = 2;
constexpr char dead_characters[] = "`'^~\",";
constexpr char keypad_plain[] = "0123456789+-*/\r,.?()";
constexpr char keypad_application[] = "pqrstuvwxylSRQMnnmPQ";
// The highest value allowed for each key type, in the same order as handlers; kbd_value_allowed
// tests key values from programs against it. The fifth entry, 5, fits the six characters of
// dead_characters, and the fourth, 19, the twenty keypad codes.
constexpr u8 largest_value[key_type_count] = {255, 255, 19, 19, 5, 255, 3, 8, 255, 25, 7, 255, 7, 255};

kbd_state states[max_consoles];
u16 modifier_state;
// Counts the held keys of each modifier, because two keys can carry the same one: with both Shift
// keys down the count is 2, and releasing one leaves the bit in modifier_state set.
u8 modifier_down[9];
u32 keys_down[256 / 32];
u8 diacritic;
bool composing;
// -1 means that no number is being typed, since 0 is itself a number that can be typed.
int typed_number = -1;
// Set by handle_scancode for the event in hand. The lock and modifier handlers read it, so that
// holding such a key down acts once.
bool repeating;
unsigned led_value_sent;
unsigned led_value_set;

// Memory bits that a console in ledmode 2 shows on the lights, one for each light.
struct led_bit {
    const u8* address;
    u8 mask;
    bool valid;
};
led_bit led_bits[3];
wait_queue keypress_wait;

// find_current refreshes this and current_console for an event before a handler runs, and the
// handlers work on them. The terminal can be null and needs a check before use.
tty* current_terminal;
unsigned current_console;

kbd_state& state()
{
    return states[current_console];
}

// Null when the console has no record; the handlers then act as if the modes were off.
kbd_modes* modes()
{
    vt_record* record = vt_record_table[current_console];
    return record ? &record->keyboard : nullptr;
}

void push()
{
    if (current_terminal)
        tty_flip_buffer_push(*current_terminal);
}

// Waiters in kbd_wait_key are woken even when there is no terminal or its buffer half is full, in
// which case the byte is dropped. Bytes are handed on by push, so a caller can add several and
// push once.
void add_byte(u8 c)
{
    wake_queue_interruptible_all(keypress_wait);
    if (current_terminal && current_terminal->flip.count < flip_buffer::half_size)
        current_terminal->flip.add(c);
}

void kbd_queue_byte(u8 c)
{
    add_byte(c);
    push();
}

void kbd_queue_string(const char* text)
{
    for (; text && *text; text++)
        add_byte(u8(*text));
    push();
}

// Encodes the low 16 bits of c in one to three bytes: 0xe9 becomes c3 a9, and 0x20ac becomes e2 82
// ac.
void kbd_queue_utf8(unsigned c)
{
    c &= 0xffff;
    if (c < 0x80) {
        add_byte(u8(c));
    } else if (c < 0x800) {
        add_byte(u8(0xc0 | c >> 6));
        add_byte(u8(0x80 | (c & 0x3f)));
    } else {
        add_byte(u8(0xe0 | c >> 12));
        add_byte(u8(0x80 | ((c >> 6) & 0x3f)));
        add_byte(u8(0x80 | (c & 0x3f)));
    }
    push();
}

bool key_is_down(unsigned k)
{
    return keys_down[k / 32] >> (k % 32) & 1;
}

// Uses up the pending accent and returns the character to go on with. With '^' pending, a table
// entry for '^' and 'e' gives its result; a space or a second '^' gives '^' itself; another
// character without an entry queues '^' first and is returned unchanged. The table is searched
// first, so an entry can override the rule for the space.
u8 kbd_combine_diacritic(u8 c)
{
    u8 d = diacritic;
    diacritic = 0;
    for (unsigned i = 0; i < accent_table_size; i++)
        if (accent_table[i].diacritic == d && accent_table[i].base == c)
            return accent_table[i].result;
    if (c == ' ' || c == d)
        return d;
    kbd_queue_byte(d);
    return c;
}

void kbd_key_latin(u8 value, bool up)
{
    if (up)
        return;
    if (diacritic)
        value = kbd_combine_diacritic(value);
    else if (composing) {
        // Compose takes two more characters. The first is only stored here as the accent; the
        // second then finds diacritic set and is combined with it.
        composing = false;
        diacritic = value;
        return;
    }
    kbd_queue_byte(value);
}

void kbd_key_dead_direct(u8 value, bool up)
{
    if (up)
        return;
    // A second accent is combined with the first, and the result waits as the new accent. Two
    // different accents without a table entry queue the first as a plain character and leave the
    // second waiting.
    diacritic = diacritic ? kbd_combine_diacritic(value) : value;
}

void kbd_key_dead(u8 value, bool up)
{
    if (value < sizeof dead_characters - 1)
        kbd_key_dead_direct(u8(dead_characters[value]), up);
}

void kbd_key_function(u8 value, bool up)
{
    if (!up)
        kbd_queue_string(function_key_table[value]);
}

void kbd_key_cursor(u8 value, bool up)
{
    if (up || value > cursor_up)
        return;
    kbd_modes* m = modes();
    // The letters stand in the order down, left, right, up. Cursor up sends ESC [ A, or ESC O A in
    // application mode.
    char sequence[] = {'\033', m && m->cursor_keys_application ? 'O' : '[', "BDCA"[value], 0};
    kbd_queue_string(sequence);
}

void toggle_led(u8 bit)
{
    if (kbd_modes* m = modes())
        m->leds ^= bit;
}

// Only records the target and schedules the tasklet, so no switch happens inside the key handler.
// A later request replaces one that has not been served yet.
void switch_to(int n)
{
    requested_console = n;
    vt_schedule_tasklet();
}

int neighbour_console(int step)
{
    int n = fg_console;
    for (unsigned tries = 0; tries < max_consoles - 1; tries++) {
        // Adding max_consoles keeps the remainder from going negative: from console 0, a step of
        // -1 gives max_consoles - 1. The loop tries each other console once, and the current one
        // is the answer when none of them is allocated.
        n = (n + step + int(max_consoles)) % int(max_consoles);
        if (vc_is_allocated(n))
            return n;
    }
    return fg_console;
}

void kbd_key_special(u8 value, bool up)
{
    if (up || value >= special_key_count)
        return;
    u8 mode = state().kbdmode;
    // In the raw modes the program receives the key codes itself. The secure attention key still
    // acts, so choosing a raw mode does not switch it off.
    if ((mode == kbd_raw || mode == kbd_medium_raw) && value != special_secure_attention)
        return;
    kbd_modes* m = modes();
    switch (value) {
    case special_hole:
        kbd_recompute_modifiers();
        break;
    case special_enter:
        // A waiting accent is sent ahead of the line end; otherwise it would be applied to the
        // first character of the next line.
        if (diacritic) {
            add_byte(diacritic);
            diacritic = 0;
        }
        add_byte('\r');
        if (m && m->newline)
            add_byte('\n');
        push();
        break;
    case special_break:
        if (current_terminal) {
            // A break is a zero byte with its own status, which add_byte has no way to pass on.
            if (current_terminal->flip.count < flip_buffer::half_size)
                current_terminal->flip.add(0, tty_char_status::line_break);
            push();
        }
        break;
    case special_last_console:
        switch_to(last_console);
        break;
    case special_caps_lock:
        if (!repeating)
            toggle_led(led_caps_lock);
        break;
    case special_caps_on:
        if (!repeating && m)
            m->leds |= led_caps_lock;
        break;
    case special_num_lock:
        if (m && m->application_keypad) {
            kbd_queue_string("\033OP");
            break;
        }
        [[fallthrough]];
    case special_bare_num_lock:
        if (!repeating)
            toggle_led(led_num_lock);
        break;
    case special_hold:
        if (repeating || !current_terminal)
            break;
        if (current_terminal->stopped)
            tty_start_output(*current_terminal);
        else
            tty_stop_output(*current_terminal);
        break;
    case special_scroll_forward:
        vc_scroll_front(0);
        break;
    case special_scroll_back:
        vc_scroll_back(0);
        break;
    case special_compose:
        composing = true;
        break;
    case special_secure_attention:
        if (current_terminal)
            do_SAK(current_terminal);
        vt_reset_console(unsigned(fg_console));
        break;
    case special_previous_console:
        switch_to(neighbour_console(-1));
        break;
    case special_next_console:
        switch_to(neighbour_console(1));
        break;
    case special_show_registers:
        if (kbd_pt_regs)
            show_registers(*kbd_pt_regs);
        break;
    case special_show_memory:
        print_memory_report();
        break;
    case special_show_tasks:
        show_all_tasks();
        break;
    case special_reboot:
        handle_reboot_key();
        break;
    case special_spawn_console:
        // A nonzero result means that the signal could not be sent, so the process is forgotten
        // and further presses do nothing until another pid is stored.
        if (vt_spawn_pid && kill_proc(vt_spawn_pid, vt_spawn_signal, true))
            vt_spawn_pid = 0;
        break;
    default:
        break;
    }
}

// A keypad key has three readings. Application mode without Shift sends ESC O and a letter, so 7
// gives ESC O w. Otherwise, with num lock off, the digits and the two separator keys (15 and 16)
// act as cursor and editing keys. What remains, such as the operators and Enter, is sent as its
// character in keypad_plain.
void kbd_key_keypad(u8 value, bool up)
{
    if (up || value >= 20)
        return;
    kbd_modes* m = modes();
    bool application = m && m->application_keypad;
    if (application && !(modifier_state & 1u << modifier_shift)) {
        char sequence[] = {'\033', 'O', keypad_application[value], 0};
        kbd_queue_string(sequence);
        return;
    }
    if (!(m && m->leds & led_num_lock)) {
        switch (value) {
        case 0:
            return kbd_key_function(editing_insert, false);
        case 1:
            return kbd_key_function(editing_select, false);
        case 3:
            return kbd_key_function(editing_next, false);
        case 7:
            return kbd_key_function(editing_find, false);
        case 9:
            return kbd_key_function(editing_prior, false);
        case 15:
        case 16:
            return kbd_key_function(editing_remove, false);
        case 2:
            return kbd_key_cursor(cursor_down, false);
        case 4:
            return kbd_key_cursor(cursor_left, false);
        case 6:
            return kbd_key_cursor(cursor_right, false);
        case 8:
            return kbd_key_cursor(cursor_up, false);
        case 5:
            kbd_queue_string(application ? "\033OG" : "\033[G");
            return;
        default:
            break;
        }
    }
    add_byte(u8(keypad_plain[value]));
    // Value 14 is the '\r' of keypad_plain, which follows the newline mode just as special_enter
    // does.
    if (value == 14 && m && m->newline)
        add_byte('\n');
    push();
}

void kbd_key_console(u8 value, bool up)
{
    if (!up && value < max_consoles)
        switch_to(value);
}

void set_modifier_bit(unsigned bit)
{
    if (modifier_down[bit])
        modifier_state = u16(modifier_state | 1u << bit);
    else
        modifier_state = u16(modifier_state & ~(1u << bit));
}

void kbd_key_modifier(u8 value, bool up)
{
    // A repeat would raise the count again without a release to match it, and the modifier would
    // stay on after the key is let go.
    if (repeating)
        return;
    if (value == modifier_caps_shift) {
        value = modifier_shift;
        if (!up)
            if (kbd_modes* m = modes())
                m->leds &= u8(~led_caps_lock);
    }
    if (value > modifier_caps_shift)
        return;
    u16 before = modifier_state;
    // A release whose press was not counted must leave the count at zero, since the u8 would
    // otherwise wrap to 255.
    if (!up)
        modifier_down[value]++;
    else if (modifier_down[value])
        modifier_down[value]--;
    set_modifier_bit(value);
    // Letting go of the modifier ends a typed number: 6 and 5 followed by the release send byte
    // 65, 'A'. Outside Unicode mode the low 8 bits are sent, so 321 gives 65 as well. While
    // another key holds the same modifier, its bit does not change and the number keeps waiting.
    if (up && modifier_state != before && typed_number >= 0) {
        if (state().kbdmode == kbd_unicode)
            kbd_queue_utf8(unsigned(typed_number));
        else
            kbd_queue_byte(u8(typed_number));
        typed_number = -1;
    }
}

void kbd_key_meta(u8 value, bool up)
{
    if (up)
        return;
    // Meta with 'a' (0x61) sends ESC 0x61, or the single byte 0xe1 when the high bit marks it.
    if (state().meta_escape) {
        add_byte(27);
        add_byte(value);
        push();
    } else {
        kbd_queue_byte(u8(value | 0x80));
    }
}

void kbd_key_ascii(u8 value, bool up)
{
    if (up)
        return;
    // Values 0 to 9 are decimal digits, 10 to 25 hexadecimal ones. Decimal 6 then 5 gives 6 * 10 +
    // 5 = 65; values 14 and 11, hexadecimal 4 and 1, give 4 * 16 + 1 = 65.
    unsigned base = value < 10 ? 10 : 16;
    unsigned digit = value < 10 ? value : unsigned(value - 10);
    if (digit >= base)
        return;
    typed_number = typed_number < 0 ? int(digit) : typed_number * int(base) + int(digit);
}

void kbd_key_lock(u8 value, bool up)
{
    if (!up && !repeating && value < 8)
        state().lockstate ^= u8(1u << value);
}

// Works as an ordinary modifier while held, and through slockstate also applies to the next key
// after it is released. Pressing it again before that key takes the bit back out.
void kbd_key_sticky(u8 value, bool up)
{
    kbd_key_modifier(value, up);
    if (up || repeating || value >= 8)
        return;
    kbd_state& s = state();
    s.slockstate ^= u8(1u << value);
    // There is no key map for this combination, so the earlier sticky bits are dropped and the
    // newest one is kept.
    if (!keymap_table[s.lockstate ^ s.slockstate])
        s.slockstate = u8(1u << value);
}

// handle_scancode turns kt_letter into kt_latin before it calls a handler, so this slot only fills
// the table.
void do_lowercase(u8, bool)
{
    printk("<3>keyboard: do_lowercase was called - impossible\n");
}

void kbd_key_ignore(u8, bool) {}

using key_handler = void (*)(u8 value, bool up);
// Indexed by key type, so the order must match the kt_ values. The last two slots bring the table
// to 16 entries, which keeps the index type & 15 in range.
constexpr key_handler handlers[16] = {
    kbd_key_latin,  kbd_key_function,    kbd_key_special, kbd_key_keypad, kbd_key_dead, kbd_key_console,
    kbd_key_cursor, kbd_key_modifier,    kbd_key_meta,    kbd_key_ascii,  kbd_key_lock, do_lowercase,
    kbd_key_sticky, kbd_key_dead_direct, kbd_key_ignore,  kbd_key_ignore,
};

void find_current()
{
    current_console = unsigned(fg_console);
    current_terminal = nullptr;
    if (tty* terminal = vc_tty_table[fg_console]; terminal && terminal->driver_data)
        current_terminal = terminal;
}

// The hooks of a keyboard driver; this machine has none.
bool hook_translate(u8 scancode, u8& keycode)
{
    keycode = scancode;
    return true;
}

// The result replaces up in handle_scancode: 0x80 keeps the event a release, while 0 would turn it
// into a press.
u8 hook_unexpected_release(u8)
{
    return 0x80;
}

void hook_set_leds(unsigned) {}

int hook_set_keycode(unsigned, unsigned)
{
    return -EINVAL;
}

int hook_get_keycode(unsigned)
{
    return -EINVAL;
}

void keyboard_tasklet_run(void*)
{
    kbd_update_leds();
}

} // namespace

// Brings the lights in step with the foreground console; held back until the keyboard is started.
constinit tasklet keyboard_tasklet = {.disable_count = 1, .function = keyboard_tasklet_run};

// Entry point for a driver, once for each press or release. Raw bytes go out first, then the key
// is marked in keys_down, then the modifiers choose a key map and the symbol's type chooses a
// handler. Keys are marked in the raw modes too, which lets kbd_recompute_modifiers restore the
// modifiers when translation is switched back on.
void handle_scancode(u8 scancode, bool down)
{
    u8 up = down ? 0 : 0x80;
    vt_poke_blank_timer();
    add_keyboard_randomness(u8(scancode | up));
    if (!vc_is_allocated(fg_console))
        return;
    find_current();
    kbd_state& s = state();
    bool raw = s.kbdmode == kbd_raw;
    // Scancode 0x1e goes out as 1e on the press and as 9e on the release.
    if (raw)
        kbd_queue_byte(u8(scancode | up));
    u8 keycode;
    if (!hook_translate(scancode, keycode))
        return;
    {
        irq_guard quiet;
        u32 bit = 1u << (keycode % 32);
        // A press of a key that is already marked down is a repeat.
        bool was_down = keys_down[keycode / 32] & bit;
        if (up) {
            repeating = false;
            keys_down[keycode / 32] &= ~bit;
            if (!was_down)
                up = hook_unexpected_release(keycode);
        } else {
            keys_down[keycode / 32] |= bit;
            repeating = was_down;
        }
    }
    // Setting raw keeps an ordinary key from being sent a second time as a character further down.
    if (s.kbdmode == kbd_medium_raw) {
        kbd_queue_byte(u8(keycode + up));
        raw = true;
    }
    // The raw modes have queued their bytes by now, so this does not hold back the repeats that a
    // program reads there.
    if (!up && repeating) {
        kbd_modes* m = modes();
        if (!m || !m->autorepeat || !current_terminal)
            return;
        // Without echo, a repeat waits until the terminal has sent what it holds.
        tty& t = *current_terminal;
        if (t.termios && !t.lflag(ECHO) && t.driver && t.driver->ops.chars_in_buffer &&
            t.driver->ops.chars_in_buffer(t))
            return;
    }
    // Held and sticky modifiers are joined, and a lock inverts its modifier: held 0001, sticky
    // 0100 and lock 0001 choose map 0100.
    unsigned shift_final = ((modifier_state | s.slockstate) ^ s.lockstate) & 0xff;
    u16* map = keymap_table[shift_final];
    // Without a map for the combination the key is dropped. The modifiers are rebuilt from the
    // keys that are down and the sticky ones are cleared, while the locks stay.
    if (!map) {
        kbd_recompute_modifiers();
        s.slockstate = 0;
        return;
    }
    // Key codes past the maps have no symbol.
    if (keycode >= keys_per_map)
        return;
    u16 sym = map[keycode];
    // A symbol that carries no key type is a character code and is sent as UTF-8 on the press.
    if (!key_is_typed(sym)) {
        if (!up && !raw)
            kbd_queue_utf8(sym);
        return;
    }
    unsigned type = key_type_of(sym);
    // Shift keys still have to reach their handler so that modifier_state stays right, and special
    // keys so that secure attention works.
    if (raw && type != kt_special && type != kt_shift)
        return;
    if (type == kt_letter) {
        type = kt_latin;
        kbd_modes* m = modes();
        // Caps lock reads the symbol from the map with Shift inverted, so Shift and caps lock
        // together give the unshifted symbol. If that map does not exist, the first symbol stays.
        if (m && m->leds & led_caps_lock)
            if (u16* shifted = keymap_table[shift_final ^ 1u << modifier_shift])
                sym = shifted[keycode];
    }
    handlers[type & 15](u8(sym), up != 0);
    // A sticky modifier lasts until the next key of another type; the events of the sticky key
    // itself must not end it.
    if (type != kt_sticky)
        s.slockstate = 0;
}

// Rebuilds the counts and bits from keys_down. Symbols come from map 0, because the modifiers that
// would choose another map are just what is being worked out. Map 0 must therefore exist, and
// set_entry does not remove it.
void kbd_recompute_modifiers()
{
    // A key interrupt between the clearing and the rebuilding would be counted twice or lost.
    irq_guard quiet;
    modifier_state = 0;
    for (auto& count : modifier_down)
        count = 0;
    for (unsigned k = 0; k < keys_per_map; k++) {
        if (!key_is_down(k))
            continue;
        u16 sym = keymap_table[0][k];
        unsigned type = key_type_of(sym);
        if (!key_is_typed(sym) || (type != kt_shift && type != kt_sticky))
            continue;
        unsigned value = sym & 0xff;
        if (value == modifier_caps_shift)
            value = modifier_shift;
        if (value > modifier_caps_shift)
            continue;
        modifier_down[value]++;
        modifier_state = u16(modifier_state | 1u << value);
    }
}

u8 kbd_shift_state()
{
    return u8(modifier_state);
}

unsigned kbd_get_led_value()
{
    return led_value_sent;
}

void kbd_update_leds()
{
    unsigned n = unsigned(fg_console);
    if (!vc_is_allocated(int(n)))
        return;
    // The lock flags are the starting point. Mode 1 replaces them all, mode 2 only the lights with
    // a registered bit: flags 4 with light 0 registered and its bit set give 5.
    unsigned leds = vt_record_table[n]->keyboard.leds & 7u;
    if (states[n].ledmode == 1)
        leds = led_value_set;
    else if (states[n].ledmode == 2)
        for (unsigned led = 0; led < 3; led++)
            if (led_bits[led].valid)
                leds = *led_bits[led].address & led_bits[led].mask ? leds | 1u << led : leds & ~(1u << led);
    if (leds != led_value_sent) {
        led_value_sent = leds;
        hook_set_leds(leds);
        if (kbd_ledfunc)
            kbd_ledfunc(leds);
    }
}

// Values up to 7 are shown as given, and larger ones return the lights to the lock flags. One
// led_value_set serves all consoles in mode 1, so the last value set shows on each of them.
void kbd_set_led_value(unsigned n, unsigned leds)
{
    if (n >= max_consoles)
        return;
    if (leds <= 7) {
        led_value_set = leds;
        states[n].ledmode = 1;
    } else {
        states[n].ledmode = 0;
    }
    tasklet_queue(keyboard_tasklet);
}

// The address is kept and read at each later update, so the memory must stay valid. A light number
// above 2 returns the console to the lock flags instead.
void kbd_register_led_bit(unsigned n, unsigned led, const u8* address, u8 mask)
{
    if (n >= max_consoles)
        return;
    if (led > 2) {
        states[n].ledmode = 0;
        return;
    }
    // Keeps the tasklet, which can run after an interrupt, from reading a half-written entry.
    irq_guard quiet;
    led_bits[led] = {address, mask, true};
    states[n].ledmode = 2;
}

int kbd_set_keycode(unsigned scancode, unsigned keycode)
{
    return hook_set_keycode(scancode, keycode);
}

int kbd_get_keycode(unsigned scancode)
{
    return hook_get_keycode(scancode);
}

// The sleep ends through add_byte, so a key that queues nothing, such as a plain Shift press, does
// not end it.
int kbd_wait_key()
{
    interruptible_sleep_on(keypress_wait);
    return 0;
}

// Restores translation only; the locks, the light mode and the meta setting stay as they are.
void kbd_reset_console(unsigned n)
{
    if (n < max_consoles)
        states[n].kbdmode = kbd_translate;
}

void kbd_boot_init()
{
    for (auto& s : states)
        s = {};
    printk("No keyboard driver installed\n");
    // Takes back the disable_count of 1 that the tasklet starts with, so the run queued next can
    // go ahead.
    tasklet_enable(keyboard_tasklet);
    tasklet_queue(keyboard_tasklet);
}

// The keyboard's own state, for its requests.
u8& kbd_mode_of(unsigned n)
{
    // The number is not checked here or in the two functions below; the caller must pass one below
    // max_consoles.
    return states[n].kbdmode;
}

bool& kbd_meta_escape_of(unsigned n)
{
    return states[n].meta_escape;
}

u8& kbd_default_leds_of(unsigned n)
{
    return states[n].default_leds;
}

// The high byte is the type and the low byte the value: 0x0213, type 2 with value 19, passes, and
// 0x0214 is refused. Higher types are character codes and need Unicode mode.
bool kbd_value_allowed(unsigned value, bool unicode)
{
    unsigned type = value >> 8;
    if (type >= key_type_count)
        return unicode;
    return (value & 0xff) <= largest_value[type];
}
