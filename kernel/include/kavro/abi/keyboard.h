// Requests of the console terminals that reach the keyboard, and the records they exchange.
#pragma once

#include <kavro/abi/types.h>

// Numbers the keyboard requests and fixes the layout of the tables they move. Each get is an even
// number and its set is the next odd one.
inline constexpr unsigned KD_GET_KB_MODE = 0x4b44;
inline constexpr unsigned KD_SET_KB_MODE = 0x4b45;
inline constexpr unsigned KD_GET_KB_ENTRY = 0x4b46;
inline constexpr unsigned KD_SET_KB_ENTRY = 0x4b47;
inline constexpr unsigned KD_GET_KB_STRING = 0x4b48;
inline constexpr unsigned KD_SET_KB_STRING = 0x4b49;
inline constexpr unsigned KD_GET_KB_DIACR = 0x4b4a;
inline constexpr unsigned KD_SET_KB_DIACR = 0x4b4b;
inline constexpr unsigned KD_GET_KEYCODE = 0x4b4c;
inline constexpr unsigned KD_SET_KEYCODE = 0x4b4d;
inline constexpr unsigned KD_GET_KB_META = 0x4b62;
inline constexpr unsigned KD_SET_KB_META = 0x4b63;
inline constexpr unsigned KD_GET_KB_LED = 0x4b64;
inline constexpr unsigned KD_SET_KB_LED = 0x4b65;

// Modes as programs name them.
inline constexpr int K_RAW = 0, K_XLATE = 1, K_MEDIUMRAW = 2, K_UNICODE = 3;
// A separate set of values for the meta-key requests: K_METABIT and K_UNICODE are both 3, so only
// the request tells them apart.
inline constexpr int K_METABIT = 3, K_ESCPREFIX = 4;

struct kbd_entry_record {
    u8 map;
    u8 index;
    u16 value;
};
static_assert(sizeof(kbd_entry_record) == 4);

// Both members have byte alignment, so the string starts at offset 1 with no padding.
struct kbd_string_record {
    u8 function;
    char string[512];
};
static_assert(sizeof(kbd_string_record) == 513);

// Entries are three bytes each and packed closely: entry n starts at 4 + 3n, and the whole takes 4
// + 768 = 772 bytes.
struct kbd_accent_record {
    u32 count;
    struct {
        u8 diacritic, base, result;
    } entries[256];
};
static_assert(sizeof(kbd_accent_record) == 772);

struct kbd_keycode_record {
    u32 scancode;
    u32 keycode;
};
static_assert(sizeof(kbd_keycode_record) == 8);
