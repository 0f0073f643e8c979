// Keyboard translation: key codes become the bytes that the foreground console's terminal receives.
//
// A key symbol below `key_typed` is a code point; above, its high byte less 0xf0 is the kind of key and
// its low byte the value.
#pragma once

#include <kavro/abi/types.h>

struct tty;

inline constexpr unsigned keys_per_map = 128;
inline constexpr unsigned key_map_count = 256;
inline constexpr unsigned function_key_count = 256;
inline constexpr unsigned max_accents = 256;

enum key_type : u8 {
    kt_latin = 0,
    kt_function = 1,
    kt_special = 2,
    kt_keypad = 3,
    kt_dead = 4,
    kt_console = 5,
    kt_cursor = 6,
    kt_shift = 7,
    kt_meta = 8,
    kt_ascii = 9,
    kt_lock = 10,
    kt_letter = 11,
    kt_sticky = 12,
    kt_dead_direct = 13,
};
inline constexpr unsigned key_type_count = 14;

// The values of `kt_special` keys: what the key does rather than a character.
enum special_key : u8 {
    special_hole = 0, // recomputes the modifiers
    special_enter = 1,
    special_show_registers = 2,
    special_show_memory = 3,
    special_show_tasks = 4,
    special_break = 5,
    special_last_console = 6,
    special_caps_lock = 7,
    special_num_lock = 8,
    special_hold = 9,
    special_scroll_forward = 10,
    special_scroll_back = 11,
    special_reboot = 12,
    special_caps_on = 13,
    special_compose = 14,
    special_secure_attention = 15,
    special_previous_console = 16,
    special_next_console = 17,
    special_spawn_console = 18,
    special_bare_num_lock = 19,
};
inline constexpr unsigned special_key_count = 20;

// The values of `kt_shift` keys: the bit of each modifier in the number of the map in force. The caps
// shift counts as shift, and ends caps lock.
enum modifier_key : u8 {
    modifier_shift = 0,
    modifier_altgr = 1,
    modifier_control = 2,
    modifier_alt = 3,
    modifier_shift_left = 4,
    modifier_shift_right = 5,
    modifier_control_left = 6,
    modifier_control_right = 7,
    modifier_caps_shift = 8,
};

// The values of `kt_cursor` keys, and the `kt_function` keys of the editing block.
enum cursor_key : u8 { cursor_down = 0, cursor_left = 1, cursor_right = 2, cursor_up = 3 };
enum editing_key : u8 {
    editing_find = 20,
    editing_insert = 21,
    editing_remove = 22,
    editing_select = 23,
    editing_prior = 24,
    editing_next = 25,
};

inline constexpr u16 key_typed = 0xf000;

constexpr u16 key_symbol(unsigned type, unsigned value)
{
    return u16(key_typed | type << 8 | (value & 0xff));
}

constexpr bool key_is_typed(u16 symbol)
{
    return symbol >= key_typed;
}

constexpr unsigned key_type_of(u16 symbol)
{
    return unsigned((symbol >> 8) - (key_typed >> 8));
}

inline constexpr u16 key_hole = key_symbol(kt_special, special_hole);
inline constexpr u16 key_map_marker = 0xf27e; // entry 0 of a map made by a program

struct accent_entry {
    u8 diacritic, base, result;
};

extern u16* keymap_table[key_map_count];
extern unsigned keymap_count;
extern char* function_key_table[function_key_count];
extern char function_key_buffer[];
extern const unsigned function_key_buffer_size;
extern accent_entry accent_table[max_accents];
extern unsigned accent_table_size;

// Translation modes, as the keyboard stores them.
enum : u8 { kbd_translate = 0, kbd_medium_raw = 1, kbd_raw = 2, kbd_unicode = 3 };

// The process that the spawn-console key signals (0: none), and with which signal.
extern int vt_spawn_pid;
extern int vt_spawn_signal;
extern const struct exception_frame* kbd_pt_regs;

void handle_scancode(u8 scancode, bool down);
void kbd_recompute_modifiers();
void kbd_set_led_value(unsigned n, unsigned leds);
unsigned kbd_get_led_value();
// The modifier keys held down, one bit each.
u8 kbd_shift_state();
// Let light `led` (0..2) of console n show whether the byte at `address` has a bit of `mask` set;
// a larger led gives the console its lock flags back.
void kbd_register_led_bit(unsigned n, unsigned led, const u8* address, u8 mask);
void kbd_update_leds();
// Called with each new value of the lights, when set.
extern void (*kbd_ledfunc)(unsigned leds);
extern struct tasklet keyboard_tasklet;
// A keyboard driver's table of scan codes to key codes; -EINVAL without one.
int kbd_set_keycode(unsigned scancode, unsigned keycode);
int kbd_get_keycode(unsigned scancode);
int kbd_wait_key();
void kbd_boot_init();
long kbd_ioctl(tty& terminal, unsigned n, bool perm, unsigned request, unsigned long argument);
void kbd_reset_console(unsigned n);
