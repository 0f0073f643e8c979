// The console driver that draws nothing: consoles exist, 80 by 25, before any frame buffer does.

#include <kavro/console/vc.h>

namespace {

// Supplies a complete console_switch whose operations succeed without touching any hardware.
// Drawing calls do nothing and calls with a result return 0, so the state set up in dummycon_init
// is the driver's one lasting effect.
const char* dummycon_startup()
{
    return "dummy device";
}

void dummycon_init(vc_state& vc, int first)
{
    vc.can_do_color = 1;
    // On first set-up the size is simply stored in the console. Later it goes through vc_resize,
    // with this console's number as both ends of the range, so that the others keep their size.
    if (first) {
        vc.cols = 80;
        vc.rows = 25;
    } else {
        vc_resize(25, 80, vc.num, vc.num);
    }
}

void dummycon_deinit(vc_state&) {}
void dummycon_clear(vc_state&, int, int, int, int) {}
void dummycon_putc(vc_state&, int, int, int) {}
void dummycon_putcs(vc_state&, const u16*, int, int, int) {}
void dummycon_cursor(vc_state&, int) {}
int dummycon_scroll(vc_state&, int, int, int, int)
{
    return 0;
}
void dummycon_bmove(vc_state&, int, int, int, int, int, int) {}
int dummycon_switch(vc_state&)
{
    return 0;
}
int dummycon_blank(vc_state&, int)
{
    return 0;
}
int dummycon_font_op(vc_state&, console_font_op&)
{
    return 0;
}
int dummycon_set_palette(vc_state&, const u8*)
{
    return 0;
}
int dummycon_scrolldelta(vc_state&, int)
{
    return 0;
}

} // namespace

// The table has an empty function where there is nothing to do, not a null pointer, so these
// entries can be called without a test.
constinit const console_switch dummy_console = {
    .startup = dummycon_startup,
    .init = dummycon_init,
    .deinit = dummycon_deinit,
    .clear = dummycon_clear,
    .putc = dummycon_putc,
    .putcs = dummycon_putcs,
    .cursor = dummycon_cursor,
    .scroll = dummycon_scroll,
    .bmove = dummycon_bmove,
    .switch_to = dummycon_switch,
    .blank = dummycon_blank,
    .font_op = dummycon_font_op,
    .set_palette = dummycon_set_palette,
    .scrolldelta = dummycon_scrolldelta,
};
