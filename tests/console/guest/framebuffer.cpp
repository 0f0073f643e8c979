// Runs as init, then as a user without privilege: the frame-buffer requests with honest and with hostile
// settings, offsets and colour maps.
#include <kavro/abi/console.h>
#include <kavro/abi/fb.h>
#include <kavro/abi/mman.h>
#include <kavro/abi/signal.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/child.h>
#include <support/guest_calls.h>
#include <support/whole_file.h>

namespace {

int fb = -1;
int console = -1; // the first console, which the settings change

int request(unsigned what, const void* argument)
{
    return outcome(ioctl(fb, what, long(argument)));
}

fb_screen_var current_settings()
{
    fb_screen_var var = {};
    CHECK_EQ(request(FBIO_GET_VAR, &var), 0);
    return var;
}

void descriptions()
{
    fb_screen_fix fix = {};
    CHECK_EQ(request(FBIO_GET_FIX, &fix), 0);
    CHECK_EQ(strcmp(fix.id, "VRC4171 FB"), 0);
    CHECK_EQ(fix.video_memory_start, 0xaa000000u);
    CHECK_EQ(fix.video_memory_length, 0x40000u);
    CHECK_EQ(fix.line_length, 160u);
    CHECK_EQ(fix.visual, 3u);
    CHECK_EQ(fix.y_pan_step, 1);
    fb_screen_var var = current_settings();
    CHECK_EQ(var.visible_width, 320u);
    CHECK_EQ(var.visible_height, 240u);
    CHECK_EQ(var.bits_per_pixel, 4u);
    CHECK_EQ(var.red.length, 4u);
    CHECK_EQ(request(FBIO_PAN, &var), -EINVAL);
    fb_con2fb map = {0, 7};
    CHECK_EQ(request(FBIO_GET_CON2FB, &map), -EINVAL);
    map = {1, 7};
    CHECK_EQ(request(FBIO_GET_CON2FB, &map), 0);
    CHECK_EQ(map.framebuffer, 0u);
    CHECK_EQ(request(FBIO_GET_VAR, reinterpret_cast<void*>(16)), -EFAULT);
}

struct settings_case {
    u32 width, height, virtual_width, virtual_height, depth, activate;
    int result;
    u32 rounded_depth;
    u32 taken_width = 0, line_length = 0; // of a change that is made: the virtual width and its line
};

// The stores that the kernel found unaligned and did byte by byte, as /proc/cpuinfo counts them.
long unaligned_stores()
{
    static char text[1024];
    if (!CHECK_GT(read_whole("/proc/cpuinfo", text), 0))
        return -1;
    const char* line = strstr(text, "unaligned accesses");
    if (!CHECK(line != nullptr))
        return -1;
    return strtol(strchr(line, ':') + 1, nullptr, 10);
}

void settings()
{
    const settings_case cases[] = {
        {320, 240, 320, 240, 3, FB_ACTIVATE_TEST, 0, 4},
        {320, 240, 320, 240, 17, FB_ACTIVATE_TEST, -EINVAL, 0},
        {640, 480, 640, 480, 8, 0, -ENOMEM, 0},
        // Sizes whose products wrap in 32 bits.
        {320, 240, 0x80000000u, 240, 16, 0, -ENOMEM, 0},
        {320, 240, 320, 0xffffffffu, 4, 0, -ENOMEM, 0},
        {0xffffffffu, 0xffffffffu, 0, 0, 1, 0, -ENOMEM, 0},
        // Lines that are not whole words grow to the next word: the console draws word by word.
        {320, 240, 322, 240, 4, 0, 0, 4, 328, 164},
        {320, 240, 321, 240, 4, FB_ACTIVATE_TEST, 0, 4, 328, 0},
        {320, 240, 321, 240, 1, 0, 0, 1, 352, 44},
        {320, 240, 330, 240, 2, 0, 0, 2, 336, 84},
        {320, 240, 322, 240, 8, 0, 0, 8, 324, 324},
        {320, 240, 321, 240, 16, 0, 0, 16, 322, 644},
        {320, 240, 0xfffffff9u, 1, 4, 0, -ENOMEM, 0},
    };
    fb_screen_var panel = current_settings();
    long unaligned = unaligned_stores();
    for (const settings_case& each : cases) {
        fb_screen_var var = current_settings();
        var.visible_width = each.width;
        var.visible_height = each.height;
        var.virtual_width = each.virtual_width;
        var.virtual_height = each.virtual_height;
        var.bits_per_pixel = each.depth;
        var.activate = each.activate;
        CHECK_EQ(request(FBIO_PUT_VAR, &var), each.result);
        if (each.result == 0)
            CHECK_EQ(var.bits_per_pixel, each.rounded_depth);
        if (each.taken_width)
            CHECK_EQ(var.virtual_width, each.taken_width);
        fb_screen_var after = current_settings();
        CHECK_EQ(after.visible_width, 320u);
        CHECK_EQ(after.virtual_height, 240u);
        if (each.line_length) {
            fb_screen_fix fix = {};
            CHECK_EQ(request(FBIO_GET_FIX, &fix), 0);
            CHECK_EQ(fix.line_length, each.line_length);
            CHECK_EQ(after.virtual_width, each.taken_width);
            const char text[] = "\033[2J\033[Hcleared, and drawn on lines of the new length\r\n";
            CHECK_EQ(write(console, text, sizeof text - 1), ssize_t(sizeof text - 1));
            fb_screen_var back = panel;
            CHECK_EQ(request(FBIO_PUT_VAR, &back), 0);
        }
        CHECK_EQ(current_settings().bits_per_pixel, 4u);
        CHECK_EQ(current_settings().virtual_width, 320u);
    }
    // The console was cleared and drawn at each change, and no store of its was unaligned.
    CHECK_EQ(unaligned_stores(), unaligned);
    // A trial for every console stays a trial, and the caller's request comes back as it was.
    fb_screen_var var = current_settings();
    var.bits_per_pixel = 8;
    var.activate = FB_ACTIVATE_ALL | FB_ACTIVATE_TEST;
    CHECK_EQ(request(FBIO_PUT_VAR, &var), 0);
    CHECK_EQ(var.activate, FB_ACTIVATE_ALL | FB_ACTIVATE_TEST);
    CHECK_EQ(current_settings().bits_per_pixel, 4u);
    // A real change of the picture, and back.
    var = current_settings();
    var.virtual_height = 480;
    CHECK_EQ(request(FBIO_PUT_VAR, &var), 0);
    CHECK_EQ(current_settings().virtual_height, 480u);
    var.virtual_height = 240;
    CHECK_EQ(request(FBIO_PUT_VAR, &var), 0);
    CHECK_EQ(current_settings().virtual_height, 240u);
}

void colour_maps()
{
    static u16 red[32], green[32], blue[32];
    fb_cmap_record map = {0, 16, u32(long(red)), u32(long(green)), u32(long(blue)), 0};
    CHECK_EQ(request(FBIO_GET_CMAP, &map), 0);
    CHECK_EQ(red[0], 0);
    CHECK_EQ(red[15], 0xffff);
    u16 saved[16];
    memcpy(saved, red, sizeof saved);

    // Entries past the sixteenth are not the hardware's: a read stops there.
    for (u16& value : red)
        value = 0x1234;
    map = {14, 32, u32(long(red)), u32(long(green)), u32(long(blue)), 0};
    CHECK_EQ(request(FBIO_GET_CMAP, &map), 0);
    CHECK_EQ(red[1], saved[15]);
    CHECK_EQ(red[2], 0x1234);
    // A start that would wrap, and arrays that cannot be read or written.
    map = {0xfffffff0u, 32, u32(long(red)), u32(long(green)), u32(long(blue)), 0};
    CHECK_EQ(request(FBIO_PUT_CMAP, &map), -EINVAL);
    map = {0, 16, 16, u32(long(green)), u32(long(blue)), 0};
    CHECK_EQ(request(FBIO_PUT_CMAP, &map), -EFAULT);
    CHECK_EQ(request(FBIO_GET_CMAP, &map), -EFAULT);
    map = {0, 16, u32(long(red)), u32(long(green)), u32(long(blue)), 0};
    CHECK_EQ(request(FBIO_GET_CMAP, &map), 0);
    CHECK_EQ(memcmp(red, saved, sizeof saved), 0);

    // Colour 1 made white, which the host sees on the panel's palette.
    red[0] = green[0] = blue[0] = 0xffff;
    map = {1, 1, u32(long(red)), u32(long(green)), u32(long(blue)), 0};
    CHECK_EQ(request(FBIO_PUT_CMAP, &map), 0);
    check::note("colour 1 is white");
    sleep_ms(20);
}

// A console that is not shown keeps its colours apart from the hardware's.
void colours_of_a_console_not_shown()
{
    static u16 red[16], green[16], blue[16];
    fb_cmap_record all = {0, 16, u32(long(red)), u32(long(green)), u32(long(blue)), 0};
    fb_cmap_record second = {2, 1, u32(long(red)), u32(long(green)), u32(long(blue)), 0};
    int child = fork();
    if (child == 0) {
        // Its controlling terminal makes the second console the one the requests act on.
        CHECK_GE(setsid(), 0);
        CHECK_GE(open("/dev/tty2", O_RDWR), 0);
        CHECK_EQ(request(FBIO_GET_CMAP, &all), 0);
        CHECK_EQ(red[2], 0);
        CHECK_EQ(green[2], 0xaaaa);
        red[0] = green[0] = blue[0] = 0xffff;
        CHECK_EQ(request(FBIO_PUT_CMAP, &second), 0);
        memset(red, 0, sizeof red);
        CHECK_EQ(request(FBIO_GET_CMAP, &all), 0);
        CHECK_EQ(red[2], 0xffff);
        CHECK_EQ(blue[1], 0xaaaa);
        // Arrays that cannot be read change nothing.
        fb_cmap_record unreadable = {2, 1, 16, 16, 16, 0};
        CHECK_EQ(request(FBIO_PUT_CMAP, &unreadable), -EFAULT);
        CHECK_EQ(request(FBIO_GET_CMAP, &unreadable), -EFAULT);
        memset(red, 0, sizeof red);
        CHECK_EQ(request(FBIO_GET_CMAP, &all), 0);
        CHECK_EQ(red[2], 0xffff);
        _exit(0);
    }
    wait_for_clean_exit(child);
    // The shown console's colour 2 is still the hardware's grey of green.
    CHECK_EQ(request(FBIO_GET_CMAP, &second), 0);
    CHECK_EQ(red[0], 56 * 257);
}

// A console of every depth is switched to and back: its palette, made when its depth was set, is
// loaded by the switch without allocating, and its colours are those of its depth.
void palette_at_every_depth_with_a_switch()
{
    struct depth_case {
        u32 depth;
        u16 red_1, red_2; // the default palette's colours 1 and 2
    };
    const depth_case depths[] = {{1, 0xaaaa, 0}, {2, 0xaaaa, 0x5555}, {8, 0, 0}, {16, 0, 0}, {4, 0, 0}};
    int control = open("/dev/tty1", O_RDWR | O_NOCTTY);
    CHECK_GE(control, 0);
    for (const depth_case& each : depths) {
        int child = fork();
        if (child == 0) {
            CHECK_GE(setsid(), 0);
            CHECK_GE(open("/dev/tty2", O_RDWR), 0);
            fb_screen_var var = current_settings();
            var.bits_per_pixel = each.depth;
            CHECK_EQ(request(FBIO_PUT_VAR, &var), 0);
            CHECK_EQ(current_settings().bits_per_pixel, each.depth);
            static u16 red[16], green[16], blue[16];
            fb_cmap_record map = {0, 16, u32(long(red)), u32(long(green)), u32(long(blue)), 0};
            CHECK_EQ(request(FBIO_GET_CMAP, &map), 0);
            CHECK_EQ(red[1], each.red_1);
            CHECK_EQ(red[2], each.red_2);
            _exit(0);
        }
        wait_for_clean_exit(child);
        CHECK_EQ(outcome(ioctl(control, VT_SWITCH_TO, 2)), 0);
        sleep_ms(30);
        CHECK_EQ(outcome(ioctl(control, VT_SWITCH_TO, 1)), 0);
        sleep_ms(30);
    }
    close(control);
}

// Free memory, from /proc/meminfo, in kilobytes.
long free_kilobytes()
{
    static char text[1024];
    if (read_whole("/proc/meminfo", text) <= 0)
        return 0;
    const char* line = strstr(text, "MemFree:");
    return line ? strtol(line + sizeof "MemFree:", nullptr, 10) : 0;
}

// With memory taken, a depth whose palette cannot be made (three arrays of 128 KB at 16 bits a pixel) is
// refused, and the console keeps its mode; with memory back it is taken.
void depth_without_memory_for_its_palette()
{
    constexpr long left_kilobytes = 200;
    int ready[2];
    CHECK_EQ(pipe(ready), 0);
    int hog = fork();
    if (hog == 0) {
        for (;;) {
            auto* chunk = static_cast<char*>(
                mmap(nullptr, 64 * 1024, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            if (long(chunk) < 0 && long(chunk) > -4096)
                break;
            for (unsigned at = 0; at < 64 * 1024; at += 4096)
                chunk[at] = 1;
            if (free_kilobytes() < left_kilobytes)
                break;
        }
        CHECK_EQ(write(ready[1], "!", 1), 1);
        for (;;)
            pause();
    }
    char byte;
    CHECK_EQ(read(ready[0], &byte, 1), 1);
    fb_screen_var var = current_settings();
    var.bits_per_pixel = 16;
    CHECK_EQ(request(FBIO_PUT_VAR, &var), -ENOMEM);
    fb_screen_var kept = current_settings();
    CHECK_EQ(kept.bits_per_pixel, 4u);
    fb_screen_fix fix = {};
    CHECK_EQ(request(FBIO_GET_FIX, &fix), 0);
    CHECK_EQ(fix.line_length, 160u);
    CHECK_EQ(kill(hog, SIGKILL), 0);
    CHECK_EQ(waitpid(hog, nullptr, 0), hog);
    close(ready[0]);
    close(ready[1]);
    var = current_settings();
    var.bits_per_pixel = 16;
    CHECK_EQ(request(FBIO_PUT_VAR, &var), 0);
    var.bits_per_pixel = 4;
    CHECK_EQ(request(FBIO_PUT_VAR, &var), 0);
    CHECK_EQ(current_settings().bits_per_pixel, 4u);
}

void reads_and_writes()
{
    static char bytes[64];
    CHECK_EQ(pread(fb, bytes, sizeof bytes, 0x40000), 0);
    CHECK_EQ(pread(fb, bytes, sizeof bytes, 0x40000 - 10), 10);
    CHECK_EQ(pwrite(fb, "\xff\xff", 2, 0x3fff0), 2);
    CHECK_EQ(pread(fb, bytes, 2, 0x3fff0), 2);
    CHECK_EQ(bytes[0], char(0xff));
}

// The device table: /proc/fb, moving consoles between devices, and the old minor numbers.
void device_table()
{
    char text[64] = {};
    // As init it mounts /proc itself; under the system's init it finds it mounted.
    stat_record status;
    if (stat("/proc/self", &status) < 0) {
        mkdir("/proc", 0555);
        CHECK_EQ(mount("none", "/proc", "proc", 0, nullptr), 0);
    }
    int proc = open("/proc/fb", O_RDONLY);
    CHECK_GE(proc, 0);
    CHECK_EQ(read(proc, text, sizeof text - 1), 13);
    CHECK_EQ(strcmp(text, "0 VRC4171 FB\n"), 0);
    close(proc);

    struct move_case {
        fb_con2fb map;
        int result;
    };
    const move_case moves[] = {
        {{64, 0}, -EINVAL}, {{1, 1}, -EINVAL}, {{1, 99}, -EINVAL}, {{0, 0}, 0}, {{3, 0}, 0}};
    for (const move_case& m : moves) {
        fb_con2fb map = m.map;
        CHECK_EQ(request(FBIO_PUT_CON2FB, &map), m.result);
    }
    fb_con2fb map = {3, 9};
    CHECK_EQ(request(FBIO_GET_CON2FB, &map), 0);
    CHECK_EQ(map.framebuffer, 0u);

    // Minors 37 and 40 are both the old numbers of slot 1, which is empty: the warning comes once.
    CHECK_EQ(mknod("/dev/fb37", S_IFCHR | 0600, make_dev(29, 37)), 0);
    CHECK_EQ(mknod("/dev/fb40", S_IFCHR | 0600, make_dev(29, 40)), 0);
    CHECK_EQ(open("/dev/fb37", O_RDWR), -1);
    CHECK_EQ(errno, ENODEV);
    CHECK_EQ(open("/dev/fb40", O_RDWR), -1);
}

} // namespace

int main(int, char**, char**)
{
    fb = open("/dev/fb0", O_RDWR);
    CHECK_GE(fb, 0);
    console = open("/dev/tty1", O_WRONLY | O_NOCTTY);
    CHECK_GE(console, 0);
    device_table();
    colours_of_a_console_not_shown();
    // First, while no palette of 16 bits a pixel has been made: the allocator keeps the arrays of one.
    depth_without_memory_for_its_palette();
    palette_at_every_depth_with_a_switch();
    CHECK_EQ(setuid(1000), 0);
    descriptions();
    settings();
    colour_maps();
    reads_and_writes();
    checks_done();
    return 0;
}
