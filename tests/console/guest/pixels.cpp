// Runs as init: changes the consoles' screens step by step and, after each step, reports the cells of the
// console in front, so that the host can render them and compare the LCD. Also maps the frame buffer,
// and times a long write.
#include <kavro/abi/console.h>
#include <kavro/abi/mman.h>
#include <kavro/abi/termios.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/child.h>
#include <support/guest_calls.h>

namespace {

// Calls give an error as a small negative number.
bool failed(void* result)
{
    return unsigned(long(result)) > 0xfffff000u;
}

constexpr unsigned cols = 40;
unsigned rows = 30;

int open_console(unsigned number)
{
    char path[16];
    snprintf(path, sizeof path, "/dev/tty%u", number);
    int fd = open(path, O_RDWR);
    CHECK_GE(fd, 0);
    termios settings = {};
    CHECK_EQ(ioctl(fd, TCGETS, long(&settings)), 0);
    settings.c_oflag &= ~OPOST;
    CHECK_EQ(ioctl(fd, TCSETS, long(&settings)), 0);
    return fd;
}

void say(int fd, const char* text)
{
    CHECK_EQ(write(fd, text, strlen(text)), ssize_t(strlen(text)));
}

// Gives the host the cells of console `number` (1-based) and waits for it to look.
void show(const char* step, unsigned number)
{
    char path[16];
    snprintf(path, sizeof path, "/dev/vcsa%u", number);
    int fd = open(path, O_RDONLY);
    CHECK_GE(fd, 0);
    static unsigned char dump[4 + 2 * 30 * cols];
    CHECK_EQ(read(fd, dump, 4 + 2 * rows * cols), ssize_t(4 + 2 * rows * cols));
    close(fd);
    static char line[400];
    snprintf(line, sizeof line, "cursor %u %u", dump[2], dump[3]);
    check::note(line);
    for (unsigned r = 0; r < rows; r++) {
        char* at = line + snprintf(line, sizeof line, "cells %02u ", r);
        for (unsigned c = 0; c < cols; c++) {
            const unsigned char* cell = dump + 4 + 2 * (r * cols + c);
            at += snprintf(at, 8, "%02x%02x", cell[1], cell[0]);
        }
        check::note(line);
    }
    snprintf(line, sizeof line, "step %s", step);
    check::note(line);
    sleep_ms(20);
}

void steps()
{
    int first = open_console(1);
    say(first, "\033c\033[1;33mKavro\033[0m console\r\n\033[7mreverse\033[m \033[44;37mblue\033[m\r\n");
    say(first, "\033[5;5H\033[2mhalf\033[0m \033[4munder\033[0m\ttab\033[10;38Hwrap-around");
    show("colours", 1);

    for (unsigned i = 0; i < 40; i++) {
        char text[40];
        snprintf(text, sizeof text, "\r\nline %u of the scroll", i);
        say(first, text);
    }
    show("scrolled", 1);

    say(first, "\033[3;20r\033[20;1Hin region\n\n\033[3;1H\033M\033[L\033[2M\033[r\033[1;1H\033[3@\033[2P");
    show("region edits", 1);

    int second = open_console(2);
    say(second, "\033cthe second console\r\n\033[32mgreen\033[m");
    say(first, "\033[12;2]");
    timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    show("switched", 2);

    say(second, "\033[12;1]");
    nanosleep(&pause, nullptr);
    show("switched back", 1);
}

// Pixels stored through a mapping of the frame buffer are on the panel.
void mapped()
{
    int fd = open("/dev/fb0", O_RDWR);
    CHECK_GE(fd, 0);
    void* memory = mmap(nullptr, 0x40000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK(!failed(memory));
    if (failed(memory))
        return;
    auto* pixels = static_cast<unsigned char*>(memory);
    // Rows 200..209: the left pixel of each byte 0xf, the right one 0x3.
    for (unsigned y = 200; y < 210; y++)
        for (unsigned x = 0; x < 160; x++)
            pixels[y * 160 + x] = 0xf3;
    auto* words = static_cast<unsigned*>(memory);
    words[220 * 40] = 0x12345678;
    // Past the end of video memory, or with an offset that wraps, nothing is mapped.
    CHECK(failed(mmap(nullptr, 0x41000, PROT_READ, MAP_SHARED, fd, 0)));
    CHECK(failed(mmap(nullptr, 0x2000, PROT_READ, MAP_SHARED, fd, 0x3f000)));
    CHECK(failed(mmap(nullptr, 0x2000, PROT_READ, MAP_SHARED, fd, long(0xfffff000u))));
    check::note("step mapped");
    sleep_ms(20);
}

// A long write drawn without scrolling, between two notes whose instruction counts the host reads.
void cost()
{
    int fd = open_console(1);
    say(fd, "\033c\033[?25l");
    static char text[30 * cols];
    for (unsigned i = 0; i < sizeof text; i++)
        text[i] = char('!' + i % 94);
    // The last cell stays empty, so that nothing scrolls.
    size_t length = sizeof text - 1;
    check::note("write starts");
    CHECK_EQ(write(fd, text, length), ssize_t(length));
    check::note("write ends", long(length));
}

int font_request(int fd, console_font_op_record& op)
{
    return outcome(ioctl(fd, KD_FONT_OP, long(&op)));
}

// A font loaded from a program, with hostile requests around it.
void fonts()
{
    int fd = open_console(1);
    static unsigned char glyphs[512 * 32];
    console_font_op_record op = {1, 0, 8, 32, 512, unsigned(long(glyphs))};
    CHECK_EQ(font_request(fd, op), 0);
    CHECK_EQ(op.height, 8u);
    CHECK_EQ(op.charcount, 256u);
    CHECK_EQ(glyphs[32 * 'A' + 8], 0); // lines past the height are zero
    op = {1, 0, 8, 32, 100, unsigned(long(glyphs))};
    CHECK_EQ(font_request(fd, op), -ENOSPC);
    op = {1, 0, 8, 4, 256, unsigned(long(glyphs))};
    CHECK_EQ(font_request(fd, op), -ENOSPC);

    const struct {
        unsigned op, flags, width, height, count;
        bool data;
        int result;
    } hostile[] = {
        {0, 0, 8, 33, 256, true, -EINVAL}, {0, 0, 8, 16, 513, true, -EINVAL},
        {0, 0, 9, 16, 256, true, -EINVAL}, {0, 0, 8, 16, 256, false, -EINVAL},
        {0, 0, 8, 0, 256, true, -EINVAL},  {0, 0, 8, 16, 300, true, -EINVAL},
        {3, 0, 0, 40, 0, false, -ENOTTY},  {3, 0, 0, 99, 0, false, -ENOTTY},
        {7, 0, 0, 0, 0, false, -ENOSYS},
    };
    for (const auto& each : hostile) {
        op = {each.op,     each.flags, each.width,
              each.height, each.count, each.data ? unsigned(long(glyphs)) : 0};
        CHECK_EQ(font_request(fd, op), each.result);
    }
    op = {0, 0, 8, 16, 256, 16};
    CHECK_EQ(font_request(fd, op), -EFAULT);
    op = {2, 0, 0, 0, 0, unsigned(long("nonesuch"))};
    CHECK_EQ(font_request(fd, op), -ENOENT);

    // Sixteen lines a glyph: glyph g, line y is g ^ (y * 17), but the space stays blank.
    for (unsigned g = 0; g < 256; g++)
        for (unsigned y = 0; y < 32; y++)
            glyphs[32 * g + y] = y < 16 && g != ' ' ? (unsigned char)(g ^ (y * 17)) : 0;
    op = {0, 0, 8, 16, 256, unsigned(long(glyphs))};
    CHECK_EQ(font_request(fd, op), 0);
    rows = 15;
    say(fd, "\033[H\033[J\033[?25lA tall font\r\n\033[1;32mon fifteen rows");
    show("tall font", 1);

    // A user who does not own the console may read the font but not change it.
    run_in_child([&] {
        CHECK_EQ(setuid(1000), 0);
        console_font_op_record get = {1, 0, 8, 32, 512, unsigned(long(glyphs))};
        CHECK_EQ(font_request(fd, get), 0);
        CHECK_EQ(get.height, 16u);
        console_font_op_record set = {2, 0, 0, 0, 0, 0};
        CHECK_EQ(font_request(fd, set), -EPERM);
    });

    op = {2, 0, 0, 0, 0, unsigned(long("VGA8x8"))};
    CHECK_EQ(font_request(fd, op), 0);
    CHECK_EQ(op.height, 8u);
    rows = 30;
    say(fd, "\033[H\033[Jback to eight lines");
    show("default font", 1);
}

// The screen goes dark after a minute without activity, and comes back on request.
void blanking()
{
    int fd = open_console(1);
    say(fd, "\033c\033[?25lsoon dark\033[9;1]");
    check::note("step written");
    sleep(62);
    check::note("step dark");
    sleep_ms(20);
    char code = TIOCKAVRO_UNBLANK;
    CHECK_EQ(ioctl(fd, TIOCKAVRO, long(&code)), 0);
    say(fd, "\033[9;0]");
    show("lit again", 1);
    // With no interval, nothing blanks any more.
    sleep(62);
    show("still lit", 1);
}

// A cursor left alone after a write, for the host to watch it blink.
void blinking()
{
    int first = open_console(1);
    say(first, "\033c\033[?25hblink here");
    show("blink", 1);
    sleep_ms(3000);
}

} // namespace

int main(int argc, char** argv, char**)
{
    const char* part = argc > 1 ? argv[1] : "steps";
    if (strcmp(part, "steps") == 0)
        steps();
    else if (strcmp(part, "mapped") == 0)
        mapped();
    else if (strcmp(part, "cost") == 0)
        cost();
    else if (strcmp(part, "fonts") == 0)
        fonts();
    else if (strcmp(part, "blank") == 0)
        blanking();
    else if (strcmp(part, "blink") == 0)
        blinking();
    checks_done();
    return 0;
}
