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

inline constexpr u16 key_hole = 0xf200;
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
