// The video mode database against a driver that takes only the modes a test allows, and the default
// palettes.
#include <kavro/core/initcall.h>
#include <kavro/video/fb.h>
#include <kavro/video/modedb.h>
#include <support/check.h>

namespace {

// Which modes the driver takes, by pixel clock and size; 0 takes any of that size.
struct acceptance {
    u32 width, height, pixel_clock;
};
const acceptance* accepted = nullptr;
unsigned accepted_count = 0;
int trials = 0, trials_not_marked = 0;

int picky_set_var(fb_screen_var& var, int, fb_device&)
{
    trials++;
    if (!(var.activate & FB_ACTIVATE_TEST))
        trials_not_marked++;
    for (unsigned i = 0; i < accepted_count; i++) {
        const acceptance& a = accepted[i];
        if (var.visible_width == a.width && var.visible_height == a.height &&
            (!a.pixel_clock || var.pixel_clock == a.pixel_clock))
            return 0;
    }
    return -EINVAL;
}

const fb_device_operations picky_ops = {.set_var = picky_set_var};
fb_device device;

// Every row's timings give its refresh rate, so a mistyped number shows.
void timings_agree_with_their_refresh_rates()
{
    int off = 0;
    for (unsigned i = 0; i < fb_mode_database_size; i++) {
        const fb_mode& m = fb_mode_database[i];
        u64 across = m.visible_width + m.left_margin + m.right_margin + m.hsync_len;
        u64 down = m.visible_height + m.upper_margin + m.lower_margin + m.vsync_len;
        u64 lines_per_field = m.vmode == fb_vmode_interlaced ? down / 2
                              : m.vmode == fb_vmode_double   ? down * 2
                                                             : down;
        u64 rate = 1000000000000ull / (across * lines_per_field * m.pixel_clock);
        if (rate + 1 < m.refresh || rate > m.refresh + 1) {
            NOTE("row", i);
            off++;
        }
    }
    CHECK_EQ(fb_mode_database_size, 49u);
    CHECK_EQ(off, 0);
    CHECK_EQ(fb_mode_database[1].pixel_clock, 39721u);
    CHECK_EQ(fb_mode_database[1].upper_margin, 32u);
}

struct lookup_case {
    const char* text;
    acceptance takes[2];
    unsigned takes_count;
    int answer;
    u32 width, height, pixel_clock, depth;
};

void mode_strings_find_the_modes_the_driver_takes()
{
    const u32 vga60 = fb_mode_database[1].pixel_clock, vga72 = fb_mode_database[5].pixel_clock;
    const u32 svga60 = fb_mode_database[7].pixel_clock, first = fb_mode_database[0].pixel_clock;
    static const lookup_case cases[] = {
        {"640x480@60", {{640, 480, 0}}, 1, 1, 640, 480, vga60, 8},
        {"640x480-16@72", {{640, 480, 0}}, 1, 1, 640, 480, vga72, 16},
        // The refresh asked for is refused, so any of that size will do.
        {"640x480@60", {{640, 480, vga72}}, 1, 2, 640, 480, vga72, 8},
        {"640x480", {{640, 480, vga72}}, 1, 2, 640, 480, vga72, 8},
        {"800x600-16", {{800, 600, 0}}, 1, 2, 800, 600, fb_mode_database[2].pixel_clock, 16},
        // Nothing of that size or name: the default mode, then the first the driver takes.
        {"nonsense", {{640, 400, 0}}, 1, 3, 640, 400, first, 8},
        {"nonsense", {{800, 600, svga60}}, 1, 4, 800, 600, svga60, 8},
        {"7x7", {{800, 600, svga60}}, 1, 4, 800, 600, svga60, 8},
        // A misplaced "@" ends the reading, so no size was given.
        {"640@60x480", {{640, 400, 0}, {640, 480, 0}}, 2, 3, 640, 400, first, 8},
        {"640x480", {{1, 1, 0}}, 1, 0, 0, 0, 0, 0},
    };
    int wrong = 0;
    for (const lookup_case& c : cases) {
        accepted = c.takes;
        accepted_count = c.takes_count;
        fb_screen_var var = {};
        int answer = fb_mode_lookup(var, device, c.text, nullptr, 0, nullptr, 0);
        bool right = answer == c.answer;
        if (c.answer)
            right = right && var.visible_width == c.width && var.visible_height == c.height &&
                    var.virtual_width == c.width && var.pixel_clock == c.pixel_clock &&
                    var.bits_per_pixel == c.depth && !(var.activate & FB_ACTIVATE_TEST);
        if (!right) {
            NOTE(c.text, answer);
            wrong++;
        }
    }
    CHECK_EQ(wrong, 0);
    CHECK_EQ(trials_not_marked, 0);
    CHECK(trials > 0);
}

void the_global_mode_string_and_a_named_mode()
{
    static const fb_mode own[] = {
        {"tiny-wide", 60, 480, 240, 70000, 8, 8, 4, 4, 16, 2, 0, 0},
        {"tiny", 60, 320, 240, 100000, 8, 8, 4, 4, 16, 2, 0, 0},
    };
    static const acceptance any[] = {{320, 240, 0}, {480, 240, 0}};
    accepted = any;
    accepted_count = 2;
    fb_screen_var var = {};
    // Names compare whole: "tiny" is not taken for "tiny-wide", and a depth may follow the name.
    CHECK_EQ(fb_mode_lookup(var, device, "tiny-2", own, 2, nullptr, 4), 2);
    CHECK_EQ(var.visible_width, 320u);
    CHECK_EQ(var.bits_per_pixel, 2u);
    fb_mode_option = "tiny-wide";
    CHECK_EQ(fb_mode_lookup(var, device, nullptr, own, 2, &own[1], 4), 2);
    CHECK_EQ(var.visible_width, 480u);
    CHECK_EQ(var.bits_per_pixel, 4u);
    fb_mode_option = nullptr;
    CHECK_EQ(fbmon_valid_timings(1, 1, 1, device), 1);
    CHECK_EQ(fbmon_dpms_capable(device), 0);
}

// Each palette is complemented once, including the small ones whose primaries share one array.
void inverting_the_default_palettes_complements_every_entry()
{
    static const u32 sizes[] = {2, 4, 8, 16};
    u16 before[4][3][16];
    for (unsigned m = 0; m < 4; m++)
        for (unsigned i = 0; i < sizes[m]; i++) {
            const fb_cmap& map = fb_default_cmap(sizes[m]);
            before[m][0][i] = map.red[i], before[m][1][i] = map.green[i], before[m][2][i] = map.blue[i];
        }
    fb_invert_cmaps();
    int wrong = 0;
    for (unsigned m = 0; m < 4; m++)
        for (unsigned i = 0; i < sizes[m]; i++) {
            const fb_cmap& map = fb_default_cmap(sizes[m]);
            wrong += map.red[i] != u16(~before[m][0][i]) || map.green[i] != u16(~before[m][1][i]) ||
                     map.blue[i] != u16(~before[m][2][i]);
        }
    fb_invert_cmaps();
    CHECK_EQ(wrong, 0);
    CHECK_EQ(fb_default_cmap(16).red[15], before[3][0][15]);
}

void run_mode_checks()
{
    device.ops = &picky_ops;
    timings_agree_with_their_refresh_rates();
    mode_strings_find_the_modes_the_driver_takes();
    the_global_mode_string_and_a_named_mode();
    inverting_the_default_palettes_complements_every_entry();
    checks_done();
}
INITCALL(run_mode_checks);

} // namespace
