// What the frame-buffer console's drawing and its scrolling share.
//
// All of it runs under the console layer's serialisation, with interrupts off, except the cursor
// timer, which only inverts the foreground display's cursor cell and changes the cursor state.
#pragma once

#include <kavro/video/fb.h>

// The software cursor: whether it is shown, whether its cell is inverted now, and how many timer runs
// remain until it changes.
extern bool cursor_on;
extern bool cursor_drawn;
extern int fbcon_blink_count;

// The boot logo: -1 none, -2 drawn at the next switch, else the console that shows it; and the text
// rows it covers.
extern int fbcon_logo_shown;
extern int fbcon_logo_lines;
// The console that shows the logo scrolls over the whole screen again, unless its region was changed since.
void fbcon_unreserve_logo_lines();

// Added to a cursor mode: draw where the scroll-back view shows the cursor row.
inline constexpr int cursor_in_view = 8;

inline display& fbcon_display_of(const vc_state& vc)
{
    return fb_display[vc.num];
}

// The console cannot be drawn: blanked by clearing, on a device that cannot blank itself.
inline bool fbcon_blanked_out(const display& p)
{
    return console_blanked && !p.can_soft_blank;
}

// The row of the virtual picture that shows screen row `row`.
inline int fbcon_real_row(const display& p, int row)
{
    int r = row + p.yscroll;
    return r >= p.vrows ? r - p.vrows : r;
}

void fbcon_clear(vc_state& vc, int y, int x, int height, int width);
void fbcon_putcs(vc_state& vc, const u16* cells, int count, int y, int x);
void fbcon_cursor(vc_state& vc, int mode);
void fbcon_bmove(vc_state& vc, int sy, int sx, int dy, int dx, int height, int width);

// Scrolling and the scroll-back views.
int fbcon_scroll_lines(vc_state& vc, int top, int bottom, int direction, int count);
int fbcon_scrolldelta(vc_state& vc, int lines);
int fbcon_set_origin(vc_state& vc);
u16* fbcon_screen_pos(vc_state& vc, int offset);
u16* fbcon_getxy(vc_state& vc, u16* cell, int* x, int* y);
void fbcon_invert_region(vc_state& vc, u16* cells, int count);
// Moves whole rows of the virtual picture, splitting the move where the picture wraps.
void fbcon_bmove_split(display& p, int sy, int sx, int dy, int dx, int height, int width, int wrap_row);
void fbcon_choose_scroll_method(display& p);
// A bmove for drawing operations that cannot move pixels: the moved cells are drawn again from the
// screen buffer, which the console layer has already moved. Only moves along rows.
void fbcon_redraw_bmove(display& p, int sy, int sx, int dy, int dx, int height, int width);
// Rows of saved text that the foreground console's view shows above its screen buffer.
int fbcon_view_lines(const vc_state& vc);
// The scroll-back buffer for a console that becomes the foreground one: allocated once, or freed when
// its size is 0; and fitted to the console's rows.
void fbcon_softback_setup(vc_state& vc);
void fbcon_softback_fit(const vc_state& vc);
// At a switch: the saved rows are dropped and the hardware view starts again.
void fbcon_scroll_reset(vc_state& vc, display& p);
