// Requests of the virtual consoles' terminals, and the records they exchange.
#pragma once

#include <kavro/abi/types.h>

inline constexpr unsigned KD_SET_SOUND = 0x4b2f;
inline constexpr unsigned KD_MAKE_TONE = 0x4b30;
inline constexpr unsigned KD_GET_LED = 0x4b31;
inline constexpr unsigned KD_SET_LED = 0x4b32;
inline constexpr unsigned KD_GET_KB_TYPE = 0x4b33;
inline constexpr unsigned KD_SET_MODE = 0x4b3a;
inline constexpr unsigned KD_GET_MODE = 0x4b3b;
// Mapping the display into a program's memory: always refused.
inline constexpr unsigned KD_MAP_DISPLAY = 0x4b3c;
inline constexpr unsigned KD_UNMAP_DISPLAY = 0x4b3d;
inline constexpr unsigned KD_SIGNAL_ACCEPT = 0x4b4e;
inline constexpr unsigned KD_GET_FONT = 0x4b60;
inline constexpr unsigned KD_PUT_FONT = 0x4b61;
inline constexpr unsigned KD_GET_FONT_DESC = 0x4b6b;
inline constexpr unsigned KD_PUT_FONT_DESC = 0x4b6c;
inline constexpr unsigned KD_RESET_FONT = 0x4b6d;
inline constexpr unsigned KD_GET_CMAP = 0x4b70;
inline constexpr unsigned KD_PUT_CMAP = 0x4b71;
inline constexpr unsigned KD_FONT_OP = 0x4b72;

inline constexpr unsigned VT_OPEN_QUERY = 0x5600;
inline constexpr unsigned VT_GET_MODE = 0x5601;
inline constexpr unsigned VT_SET_MODE = 0x5602;
inline constexpr unsigned VT_GET_STATE = 0x5603;
inline constexpr unsigned VT_RELEASE_DISPLAY = 0x5605;
inline constexpr unsigned VT_SWITCH_TO = 0x5606;
inline constexpr unsigned VT_WAIT_ACTIVE = 0x5607;
inline constexpr unsigned VT_DEALLOCATE = 0x5608;
inline constexpr unsigned VT_SET_SIZE = 0x5609;
inline constexpr unsigned VT_SET_SIZE_EXT = 0x560a;
inline constexpr unsigned VT_LOCK_SWITCH = 0x560b;
inline constexpr unsigned VT_UNLOCK_SWITCH = 0x560c;

inline constexpr unsigned char KD_TEXT = 0, KD_GRAPHICS = 1;
inline constexpr unsigned char VT_AUTO = 0, VT_PROCESS = 1, VT_ACKACQ = 2;

struct vt_mode_record {
    u8 mode;
    u8 waitv;
    s16 relsig;
    s16 acqsig;
    s16 frsig;
};
static_assert(sizeof(vt_mode_record) == 8);

struct vt_state_record {
    u16 active;
    u16 signal;
    u16 state;
};
static_assert(sizeof(vt_state_record) == 6);

// The first byte of a TIOCKAVRO request: what it asks of the consoles.
inline constexpr u8 TIOCKAVRO_SET_SELECTION = 2;
inline constexpr u8 TIOCKAVRO_PASTE_SELECTION = 3;
inline constexpr u8 TIOCKAVRO_UNBLANK = 4;
inline constexpr u8 TIOCKAVRO_WORD_CHARS = 5;
inline constexpr u8 TIOCKAVRO_SHIFT_STATE = 6;
inline constexpr u8 TIOCKAVRO_MOUSE_REPORTING = 7;
inline constexpr u8 TIOCKAVRO_BLANK_MODE = 10;
inline constexpr u8 TIOCKAVRO_LOG_CONSOLE = 11;
inline constexpr u8 TIOCKAVRO_FOREGROUND = 12;

// How TIOCKAVRO_SET_SELECTION marks: by character, word or line, the pointer alone, or nothing. With
// SELECT_MOUSE_REPORT, the low four bits are a mouse button to report instead.
inline constexpr unsigned SELECT_CHARS = 0, SELECT_WORDS = 1, SELECT_LINES = 2, SELECT_POINTER = 3,
                          SELECT_CLEAR = 4;
inline constexpr unsigned SELECT_MOUSE_REPORT = 16, SELECT_MOUSE_BUTTON = 15;

struct vt_size_record {
    u16 rows;
    u16 columns;
    u16 scroll_size;
};
static_assert(sizeof(vt_size_record) == 6);

struct vt_size_ext_record {
    u16 rows, columns, scan_lines, font_height, pixel_columns, char_width;
};
static_assert(sizeof(vt_size_ext_record) == 12);

struct console_font_op_record {
    u32 op, flags, width, height, charcount;
    u32 data; // a program's address
};
static_assert(sizeof(console_font_op_record) == 24);
inline constexpr u32 KD_FONT_FLAG_DONT_RECALC = 1, KD_FONT_FLAG_OLD = 1u << 31;

struct console_font_desc {
    u16 charcount, charheight;
    u32 data; // a program's address
};
static_assert(sizeof(console_font_desc) == 8);
