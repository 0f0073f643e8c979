// The virtual consoles: their records, cell buffers and the drivers that draw them.
//
// A console's buffer always holds the whole text of its screen; its driver is called only while it is
// shown. Screen changes run with interrupts off, allocation and resizing in process context.
#pragma once

#include <kavro/core/wait_queue.h>
#include <kavro/lib/result.h>
#include <kavro/lib/types.h>
#include <kavro/lib/user_ptr.h>

struct tty;
struct semaphore;

// A font request as the console drivers get it, its glyphs in kernel memory: 32 bytes a glyph.
struct console_font_op {
    u32 op; // 0 set, 1 get, 2 set the default, 3 copy from another console
    u32 flags;
    u32 width, height, charcount;
    u8* data;
};
enum : u32 { font_op_set = 0, font_op_get = 1, font_op_set_default = 2, font_op_copy = 3 };
// A glyph of a request takes this many rows whatever its height, each of (width + 7) / 8 bytes; no glyph is
// wider or taller. A request carries at most `font_op_max_bytes`.
inline constexpr unsigned font_op_glyph_rows = 32;
inline constexpr size_t font_op_max_bytes = 65536;
struct vc_state;

inline constexpr unsigned max_consoles = 63;
inline constexpr unsigned max_escape_parameters = 16;
inline constexpr unsigned tab_stop_columns = 160;

// A cell holds its glyph in the low byte and its attribute byte above it. With a font of 512 glyphs the
// ninth glyph bit takes the attribute's lowest bit (`vc_state::hi_font_mask`).
inline constexpr u16 cell_glyph = 0x00ff;
inline constexpr u16 cell_attribute = 0xff00;
inline constexpr u16 cell_ninth_glyph_bit = 0x100;
inline constexpr unsigned glyphs_256_mask = 0xff, glyphs_512_mask = 0x1ff;

// An attribute byte: the foreground colour in the low nibble, the background in the high one.
inline constexpr u8 attribute_foreground = 0x0f;
inline constexpr u8 attribute_background = 0xf0;

// `vc_state::cursor_type`: the size that the driver draws, then how the software cursor changes its cell
// (bits 8-15 an XOR mask, bits 16-23 an OR mask of its attribute).
namespace cursor_shape {
inline constexpr u32 size = 0x0f, no_hardware_cursor = 1, underline = 2;
inline constexpr u32 software = 0x10, change_background = 0x20, distinct_foreground = 0x40;
} // namespace cursor_shape

// The operations of a console driver; the ones marked optional may be null.
struct console_switch {
    const char* (*startup)() = nullptr;
    void (*init)(vc_state& vc, int first) = nullptr;
    void (*deinit)(vc_state& vc) = nullptr;
    void (*clear)(vc_state& vc, int y, int x, int height, int width) = nullptr;
    void (*putc)(vc_state& vc, int cell, int y, int x) = nullptr;
    void (*putcs)(vc_state& vc, const u16* cells, int count, int y, int x) = nullptr;
    void (*cursor)(vc_state& vc, int mode) = nullptr;
    int (*scroll)(vc_state& vc, int top, int bottom, int direction, int lines) = nullptr;
    void (*bmove)(vc_state& vc, int sy, int sx, int dy, int dx, int height, int width) = nullptr;
    int (*switch_to)(vc_state& vc) = nullptr;
    int (*blank)(vc_state& vc, int mode) = nullptr;
    int (*font_op)(vc_state& vc, console_font_op& op) = nullptr;
    int (*set_palette)(vc_state& vc, const u8* table) = nullptr;
    int (*scrolldelta)(vc_state& vc, int lines) = nullptr;
    int (*set_origin)(vc_state& vc) = nullptr;   // optional
    void (*save_screen)(vc_state& vc) = nullptr; // optional
    u8 (*build_attr)(vc_state& vc, u8 color, u8 intensity, u8 blink, u8 underline,
                     u8 reverse) = nullptr;                               // optional
    void (*invert_region)(vc_state& vc, u16* cells, int count) = nullptr; // optional
    u16* (*screen_pos)(vc_state& vc, int offset) = nullptr;               // optional
    u16* (*getxy)(vc_state& vc, u16* cell, int* x, int* y) = nullptr;     // optional
};

enum cursor_mode { cursor_draw = 1, cursor_erase = 2, cursor_move = 3 };
enum scroll_direction { scroll_up = 1, scroll_down = 2 };

struct vc_state {
    u16 num = 0;
    u32 cols = 0;
    u32 rows = 0;
    u32 row_bytes = 0;
    const console_switch* driver = nullptr;
    u16* screen_buffer = nullptr;
    u32 screen_buffer_size = 0;
    u8 attr = 0;
    u8 default_color = 0x07;
    u8 color = 0x07;
    u8 saved_color = 0;
    u8 underline_color = 0x0f;
    u8 half_color = 0x08;
    u16 complement_mask = 0;
    u16 hi_font_mask = 0;
    u16 erase_char = 0x0720;
    u16 saved_complement_mask = 0;
    u32 x = 0, y = 0;
    u32 top = 0, bottom = 0;
    u32 esc_state = 0;
    u32 npar = 0;
    u32 par[max_escape_parameters] = {};
    u16* origin = nullptr;
    u16* screen_end = nullptr;
    u16* visible_origin = nullptr;
    u16* pos = nullptr;
    u32 saved_x = 0, saved_y = 0;

    // The flag word, one field a mode.
    unsigned charset : 1 = 0;
    unsigned saved_charset : 1 = 0;
    unsigned display_controls : 1 = 0;
    unsigned toggle_meta : 1 = 0;
    unsigned screen_reverse : 1 = 0;
    unsigned origin_mode : 1 = 0;
    unsigned autowrap : 1 = 1;
    unsigned cursor_visible : 1 = 1;
    unsigned insert_mode : 1 = 0;
    unsigned column_mode : 1 = 0;
    unsigned intensity : 2 = 1;
    unsigned underline : 1 = 0;
    unsigned blink : 1 = 0;
    unsigned reverse : 1 = 0;
    unsigned saved_intensity : 2 = 1;
    unsigned saved_underline : 1 = 0;
    unsigned saved_blink : 1 = 0;
    unsigned saved_reverse : 1 = 0;
    unsigned private_mode : 1 = 0;
    unsigned wrap_pending : 1 = 0;
    unsigned can_do_color : 1 = 0;
    unsigned report_mouse : 2 = 0;
    unsigned buffer_kmalloced : 1 = 0;
    unsigned utf8_mode : 1 = 0;

    u8 utf8_pending = 0;
    s32 utf8_value = 0;
    u32 tab_stops[tab_stop_columns / 32] = {};
    u8 palette[16 * 3] = {};
    const u16* translate = nullptr;
    u8 g0_charset = 0, g1_charset = 1;
    u8 saved_g0 = 0, saved_g1 = 1;
    u32 bell_pitch = 750;
    u32 bell_duration = 12;
    u32 cursor_type = cursor_shape::underline;
    vc_state** display_fg = nullptr;
    struct uni_map* unimap = nullptr;
    struct uni_map** unimap_loc = nullptr;
};

// Keyboard modes that the terminal emulation sets for a console.
struct kbd_modes {
    bool application_keypad = false;
    bool cursor_keys_application = false;
    bool autorepeat = true;
    bool newline = false;
    u8 leds = 0;
};

// How a console is switched away from, as programs set and read it.
struct vt_switch_mode {
    u8 mode; // 0 automatic, 1 under the control of a process
    u8 waitv;
    s16 relsig; // asks the process to release the console
    s16 acqsig; // tells it that the console is back
    s16 frsig;
};
static_assert(sizeof(vt_switch_mode) == 8);

struct vt_record {
    u32 vc_num = 0;
    u8 vc_mode = 0; // 0 text, 1 graphics
    vt_switch_mode switch_mode = {};
    s32 switch_pid = -1;
    s32 switch_target = -1; // where a pending release would switch to
    wait_queue paste_wait = {};
    kbd_modes keyboard = {};
};

enum : u8 { kd_text = 0, kd_graphics = 1 };

extern vc_state* vc_state_table[max_consoles];
extern vt_record* vt_record_table[max_consoles];
extern int fg_console;
extern const console_switch* default_console_switch;
extern const console_switch* console_driver_map[max_consoles];
extern vc_state* display_foreground;
extern const u8 color_table[16];
extern int default_red[16], default_grn[16], default_blu[16];
extern int scroll_delta;
extern int console_blanked;
extern tty* vc_tty_table[max_consoles];

inline vc_state& vc_of(unsigned n)
{
    return *vc_state_table[n];
}

inline bool vc_is_allocated(int n)
{
    return n >= 0 && n < int(max_consoles) && vc_state_table[n];
}

inline bool vc_is_visible(const vc_state& vc)
{
    return *vc.display_fg == &vc;
}

inline bool vc_in_graphics(unsigned n)
{
    return vt_record_table[n] && vt_record_table[n]->vc_mode == kd_graphics;
}

// Screen primitives.
int vc_alloc_console(unsigned n);
void vc_free_console(unsigned n);
int vc_resize(unsigned lines, unsigned cols, unsigned first, unsigned last);
// The same for one console, in three steps, for a driver that changes how the console is drawn along with
// its size. The cells are made where the caller may sleep (-ENOMEM). They are taken without sleeping,
// within the driver's own section with interrupts off, so that no interrupt draws the console with the
// new font and the old cells or the reverse. Then, in process context, the terminal learns the size and
// the console is drawn again.
result<u16*> vc_make_cells(unsigned lines, unsigned cols);
void vc_take_cells(unsigned n, u16* cells, unsigned lines, unsigned cols);
void vc_show_new_size(unsigned n);
void vc_init(unsigned n, unsigned rows, unsigned cols, bool clear);
void vc_visual_init(unsigned n, int first);
void vc_set_origin(unsigned n);
void vc_redraw_screen(unsigned n, bool switching);
void vc_update_region(unsigned n, u16* start, unsigned count);
void vc_draw_region(unsigned n, u16* start, unsigned count);
u8 vc_build_attr(unsigned n, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse);
void vc_update_attr(unsigned n);
void vc_default_attr(unsigned n);
void vc_clear_attributes(unsigned n);
void vc_hide_cursor(unsigned n);
void vc_set_cursor(unsigned n);
void vc_goto_xy(unsigned n, int x, int y);
void vc_goto_xy_origin(unsigned n, int x, int y);
void vc_scroll_up(unsigned n, unsigned t, unsigned b, int lines);
void vc_scroll_down(unsigned n, unsigned t, unsigned b, int lines);
void vc_line_feed(unsigned n);
void vc_reverse_line_feed(unsigned n);
void vc_carriage_return(unsigned n);
void vc_insert_chars(unsigned n, unsigned k);
void vc_delete_chars(unsigned n, unsigned k);
void vc_insert_lines(unsigned n, unsigned k);
void vc_delete_lines(unsigned n, unsigned k);
void vc_erase_display(unsigned n, unsigned mode);
void vc_erase_line(unsigned n, unsigned mode);
void vc_erase_chars(unsigned n, unsigned k);
void vc_invert_region(unsigned n, unsigned offset, unsigned bytes, bool viewed);
// A cell as it shows inverted on this console.
u16 vc_inverted_cell(const vc_state& vc, u16 cell);
void vc_complement_pointer(unsigned n, int offset);
void vc_scroll_back(int lines);
void vc_scroll_front(int lines);
// Cell `index` of the console's own cells, or of the window that is shown.
u16* vc_screen_pos(unsigned n, unsigned index, bool viewed);
unsigned vc_screen_glyph(unsigned n, unsigned offset);
// The cursor as {x, y}; putting it moves it within the screen and shows it.
void vc_get_xy(unsigned n, u8 xy[2]);
void vc_put_xy(unsigned n, const u8 xy[2]);
// Cells as they are, not as the software cursor shows them; a write under it draws it again.
u16 vc_read_cell(unsigned n, const u16* at);
void vc_write_cell(unsigned n, u16 value, u16* at);

// Bytes on their way between a program and a console are staged here, under the lock, so that the
// console code itself never touches a program's memory.
inline constexpr size_t console_copy_buffer_size = 4096;
extern semaphore console_copy_lock;
extern u8 console_copy_buffer[console_copy_buffer_size];

// Terminal emulation.
class tty_output;
long con_write(tty& terminal, const tty_output& bytes);
void vc_reset_terminal(unsigned n, bool clear);
void vc_save_cursor(unsigned n);
void vc_restore_cursor(unsigned n);
void vt_respond_string(const char* text, tty& terminal);
int vt_mouse_reporting();

// The console tty, the kernel-log console, binding and blanking.
void vt_console_init();
void vt_console_init_names();
// TIOCKAVRO's sub-requests, on a console's own terminal.
int vt_console_subcommand(tty& terminal, unsigned long argument);
// /dev/vcs and /dev/vcsa: the consoles' cells as files.
void vcs_dev_init();
void vt_schedule_tasklet();
void vc_set_palette(unsigned n);
void vc_reset_palette(unsigned n);
void take_over_console(const console_switch& driver, unsigned first, unsigned last, bool make_default);
void give_up_console(const console_switch& driver);
void vt_blank_screen(bool entering_graphics);
void unblank_screen();
void vt_poke_blank_timer();
// In ticks; 0 never blanks. With `restart`, the count starts again from now.
void vt_set_blank_interval(int ticks, bool restart);
int vc_font_op(unsigned n, console_font_op& request);
int vt_get_cmap(user_ptr<u8> to);
int vt_set_cmap(user_ptr<const u8> from);
void vt_request_switch(unsigned n);
void vt_finish_switch(unsigned n);
void vt_reset_console(unsigned n);
// The bell and the tone requests: count is 0 (silence) or a divisor of the 1193180 Hz clock. This machine
// has no speaker, so it does nothing.
void vt_sound_hook(unsigned count, unsigned ticks);
extern int requested_console;
extern int blank_interval;
extern int powerdown_interval;

// The selection: cells of the foreground console that a program marked, and pasting them as input.
int set_selection(user_ptr<const void> argument, tty& terminal, bool from_user);
int paste_selection(tty& terminal);
void clear_selection();
// Only when the selection lies on console n.
void clear_selection_of(unsigned n);
// Console n is the one the selection was last made on.
bool vc_holds_selection(unsigned n);
// Which characters make up a word, for selecting by word.
int sel_load_word_table(user_ptr<const void> argument);

// Character-set tables: 0 Latin-1, 1 VT100 graphics, 2 IBM PC, 3 user.
const u16* set_translate(unsigned table);
// The glyph of a code point in the console's map, or why there is none; glyph numbers are never negative.
int conv_uni_to_pc(vc_state& vc, long unicode);
enum : int { glyph_not_printable = -1, glyph_zero_width = -2, glyph_no_map = -3, glyph_not_in_map = -4 };
// What stands for a character that cannot be shown.
inline constexpr long unicode_replacement = 0xfffd;
// Code points from here on name the font's glyphs themselves; the user's table starts out so.
inline constexpr long unicode_direct_to_font = 0xf000;

// Drivers.
extern const console_switch dummy_console;
