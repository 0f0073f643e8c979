// The video mode database: standard display timings, none named, and the search that tries them on a
// driver. No driver of ours needs it; it is there for drivers of monitors that can take several modes.

#include <kavro/lib/string.h>
#include <kavro/video/modedb.h>

// Finds a display mode that a driver accepts. fb_mode_lookup picks a database and takes its
// request from the caller's string or, when that is null, from fb_mode_option. parse_mode_string
// splits the request into a name or size, a depth and a refresh rate, and matching entries go one
// at a time to __fb_try_mode, which asks the driver's set_var. When no request is given or none of
// its matches is accepted, the default mode is tried and then the whole database. The result tells
// how close the accepted mode came to the request, and var holds its settings.
const char* fb_mode_option = nullptr;

// name, refresh, width, height, pixel clock, left, right, upper, lower margin, hsync, vsync, sync, vmode
const fb_mode fb_mode_database[] = {
    {nullptr, 70, 640, 400, 39721, 40, 24, 39, 9, 96, 2, 0, 0},
    {nullptr, 60, 640, 480, 39721, 40, 24, 32, 11, 96, 2, 0, 0},
    {nullptr, 56, 800, 600, 27902, 128, 24, 22, 1, 72, 2, 0, 0},
    {nullptr, 87, 1024, 768, 22261, 56, 24, 33, 8, 160, 8, 0, 1},
    {nullptr, 85, 640, 400, 31776, 96, 32, 41, 1, 64, 3, 2, 0},
    {nullptr, 72, 640, 480, 32103, 128, 24, 28, 9, 40, 3, 0, 0},
    {nullptr, 75, 640, 480, 31746, 120, 16, 16, 1, 64, 3, 0, 0},
    {nullptr, 60, 800, 600, 25132, 88, 40, 23, 1, 128, 4, 3, 0},
    {nullptr, 85, 640, 480, 27780, 80, 56, 25, 1, 56, 3, 0, 0},
    {nullptr, 69, 1152, 864, 19883, 96, 16, 110, 1, 216, 10, 0, 1},
    {nullptr, 72, 800, 600, 20052, 64, 56, 23, 37, 120, 6, 3, 0},
    {nullptr, 60, 1024, 768, 15386, 160, 24, 29, 3, 136, 6, 0, 0},
    {nullptr, 100, 640, 480, 23248, 64, 32, 32, 1, 96, 4, 0, 0},
    {nullptr, 60, 1152, 864, 11122, 208, 64, 16, 4, 256, 8, 0, 0},
    {nullptr, 85, 800, 600, 17791, 152, 32, 27, 1, 64, 3, 3, 0},
    {nullptr, 70, 1024, 768, 13347, 144, 24, 29, 3, 136, 6, 0, 0},
    {nullptr, 87, 1280, 1024, 12585, 56, 16, 128, 1, 216, 12, 0, 1},
    {nullptr, 100, 800, 600, 14127, 128, 64, 28, 1, 128, 3, 3, 0},
    {nullptr, 76, 1024, 768, 12675, 144, 16, 28, 1, 112, 4, 3, 0},
    {nullptr, 70, 1152, 864, 11122, 144, 24, 28, 1, 112, 4, 0, 0},
    {nullptr, 61, 1280, 1024, 9034, 200, 48, 26, 7, 184, 3, 0, 0},
    {nullptr, 85, 1024, 768, 10964, 160, 48, 36, 1, 96, 3, 3, 0},
    {nullptr, 78, 1152, 864, 9753, 144, 48, 25, 1, 128, 3, 3, 0},
    {nullptr, 70, 1280, 1024, 7946, 224, 32, 32, 1, 160, 3, 0, 0},
    {nullptr, 60, 1600, 1200, 6173, 304, 64, 46, 1, 192, 3, 3, 0},
    {nullptr, 84, 1152, 864, 8795, 184, 40, 32, 1, 128, 3, 3, 0},
    {nullptr, 74, 1280, 1024, 7419, 256, 32, 34, 3, 144, 3, 3, 0},
    {nullptr, 100, 1024, 768, 9433, 176, 16, 36, 1, 96, 3, 3, 0},
    {nullptr, 76, 1280, 1024, 7432, 248, 32, 34, 3, 104, 3, 3, 0},
    {nullptr, 70, 1600, 1200, 5291, 304, 64, 46, 1, 192, 3, 0, 0},
    {nullptr, 100, 1152, 864, 6984, 224, 64, 36, 1, 144, 3, 3, 0},
    {nullptr, 85, 1280, 1024, 6351, 224, 64, 44, 1, 160, 3, 3, 0},
    {nullptr, 75, 1600, 1200, 4938, 304, 64, 46, 1, 192, 3, 3, 0},
    {nullptr, 85, 1600, 1200, 4357, 304, 64, 46, 1, 192, 3, 3, 0},
    {nullptr, 100, 1280, 1024, 5398, 224, 64, 44, 1, 160, 3, 3, 0},
    {nullptr, 64, 1800, 1440, 4170, 352, 76, 150, 3, 120, 3, 0, 0},
    {nullptr, 70, 1800, 1440, 3812, 352, 76, 150, 3, 120, 3, 0, 0},
    {nullptr, 78, 512, 384, 35181, 144, 64, 50, 1, 112, 3, 0, 0},
    {nullptr, 85, 512, 384, 32284, 144, 64, 50, 1, 112, 3, 0, 0},
    {nullptr, 70, 320, 200, 65196, 64, 24, 39, 9, 32, 1, 0, 2},
    {nullptr, 60, 320, 240, 66688, 64, 24, 32, 11, 32, 1, 0, 2},
    {nullptr, 72, 320, 240, 56773, 64, 16, 28, 9, 40, 1, 0, 2},
    {nullptr, 56, 400, 300, 52437, 64, 16, 11, 1, 64, 1, 0, 2},
    {nullptr, 60, 400, 300, 50264, 48, 16, 11, 1, 64, 2, 0, 2},
    {nullptr, 72, 400, 300, 40104, 32, 24, 11, 19, 64, 3, 0, 2},
    {nullptr, 56, 480, 300, 46457, 80, 16, 10, 1, 40, 1, 0, 2},
    {nullptr, 60, 480, 300, 42531, 64, 16, 11, 1, 64, 2, 0, 2},
    {nullptr, 63, 480, 300, 40506, 64, 16, 11, 1, 64, 2, 0, 2},
    {nullptr, 72, 480, 300, 33420, 64, 16, 11, 19, 64, 3, 0, 2},
};
const unsigned fb_mode_database_size = sizeof fb_mode_database / sizeof fb_mode_database[0];
// Ties the table to its expected number of rows, so adding or removing one means changing this
// number too.
static_assert(sizeof fb_mode_database / sizeof fb_mode_database[0] == 49);

// Returns 1 when the driver takes the mode and 0 when it refuses, the reverse of set_var's own
// convention of 0 for success. var is overwritten either way, so after a refusal it still holds
// the refused timings.
int __fb_try_mode(fb_screen_var& var, fb_device& device, const fb_mode& mode, unsigned depth)
{
    var.visible_width = var.virtual_width = mode.visible_width;
    var.visible_height = var.virtual_height = mode.visible_height;
    var.x_offset = var.y_offset = 0;
    var.bits_per_pixel = depth;
    // The clock is the length of one pixel in picoseconds. For the 640 by 480 entry with 39721, a
    // line is 640+40+24+96 = 800 pixels and a frame 480+32+11+2 = 525 lines, which gives about 60
    // frames a second.
    var.pixel_clock = mode.pixel_clock;
    var.left_margin = mode.left_margin;
    var.right_margin = mode.right_margin;
    var.upper_margin = mode.upper_margin;
    var.lower_margin = mode.lower_margin;
    var.hsync_len = mode.hsync_len;
    var.vsync_len = mode.vsync_len;
    var.sync = mode.sync;
    var.vmode = mode.vmode;
    // The test flag is set only around the driver call and cleared whatever the answer, so the
    // caller does not get it back in var. The other activate bits pass through unchanged.
    var.activate |= FB_ACTIVATE_TEST;
    int answer = device.ops->set_var(var, fb_proc_console(device), device);
    var.activate &= ~FB_ACTIVATE_TEST;
    return answer == 0;
}

namespace {

// Stops at the first character that is not a digit, so a number can be read from the middle of a
// mode string. Without any digits the result is 0, which the lookup treats as not given.
unsigned decimal(const char* text)
{
    unsigned value = 0;
    for (; *text >= '0' && *text <= '9'; text++)
        value = value * 10 + unsigned(*text - '0');
    return value;
}

struct wanted {
    size_t name_length = 0;
    unsigned width = 0, height = 0, depth = 0, refresh = 0;
    bool size_given = false;
};

// Read from the end: "@" and then "-" may each come once, before any "x"; "x" comes once.
wanted parse_mode_string(const char* text)
{
    // For "640x480-8@60" the scan finds refresh 60, then depth 8, then height 480, and reaches the
    // start with width 640; name_length shrinks from 12 to 9 and then to 7, leaving "640x480".
    wanted w;
    size_t length = strlen(text);
    w.name_length = length;
    bool refresh_seen = false, depth_seen = false, height_seen = false;
    size_t i = length;
    for (; i > 0; i--) {
        // i stays one past the character under test, so text + i is where the number after a
        // separator begins, and the unsigned count can end at 0.
        char c = text[i - 1];
        if (c >= '0' && c <= '9')
            continue;
        if (c == '@' && !refresh_seen && !depth_seen && !height_seen) {
            refresh_seen = true;
            w.refresh = decimal(text + i);
            w.name_length = i - 1;
        } else if (c == '-' && !depth_seen && !height_seen) {
            depth_seen = true;
            w.depth = decimal(text + i);
            w.name_length = i - 1;
        } else if (c == 'x' && !height_seen) {
            height_seen = true;
            w.height = decimal(text + i);
        } else {
            // Any other character means a name: the size is dropped, but a depth or refresh
            // already read from the end is kept.
            break;
        }
    }
    // Only a scan that reached the start proves that nothing but digits stands before the "x".
    if (i == 0 && height_seen) {
        w.width = decimal(text);
        w.size_given = true;
    }
    return w;
}

bool names_match(const fb_mode& mode, const char* text, size_t length)
{
    // The text may go on with a depth or refresh after length characters, so the comparison is
    // bounded; equal lengths keep a mere prefix from matching. Entries with a null name can be
    // found by size only.
    return mode.name && strlen(mode.name) == length && strncmp(mode.name, text, length) == 0;
}

} // namespace

int fb_mode_lookup(fb_screen_var& var, fb_device& device, const char* mode_string, const fb_mode* database,
                   unsigned database_size, const fb_mode* default_mode, unsigned default_depth)
{
    if (!database) {
        database = fb_mode_database;
        database_size = fb_mode_database_size;
    }
    // This must follow the choice of database, since the default is the first entry of whichever
    // one is used. A caller's own database therefore needs at least one entry unless a default
    // mode comes with it.
    if (!default_mode)
        default_mode = &database[0];
    if (!default_depth)
        default_depth = 8;

    const char* text = mode_string ? mode_string : fb_mode_option;
    if (text) {
        wanted w = parse_mode_string(text);
        unsigned depth = w.depth ? w.depth : default_depth;
        // Pass 0 takes only entries with the exact refresh rate and is skipped when none was asked
        // for; pass 1 takes any rate. "640x480@72" thus tries the 72 Hz entry first, then each 640
        // by 480 entry in table order.
        for (int pass = w.refresh ? 0 : 1; pass < 2; pass++) {
            for (unsigned i = 0; i < database_size; i++) {
                const fb_mode& mode = database[i];
                bool matches =
                    names_match(mode, text, w.name_length) ||
                    (w.size_given && mode.visible_width == w.width && mode.visible_height == w.height);
                if (!matches || (pass == 0 && mode.refresh != w.refresh))
                    continue;
                if (__fb_try_mode(var, device, mode, depth))
                    return pass == 0 ? 1 : 2;
            }
        }
    }
    // The fallbacks use default_depth, not a depth from the mode string.
    if (__fb_try_mode(var, device, *default_mode, default_depth))
        return 3;
    for (unsigned i = 0; i < database_size; i++)
        if (__fb_try_mode(var, device, database[i], default_depth))
            return 4;
    return 0;
}

int fbmon_valid_timings(u32, u32, u32, const fb_device&)
{
    return 1;
}

int fbmon_dpms_capable(const fb_device& device)
{
    return device.dpms_capable;
}
