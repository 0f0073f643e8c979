// Runs as init: shrinks and grows the consoles again and again while the timer's bottom half echoes
// into the first console the answers to its cursor reports, with the cursor on a row that the smaller
// size does not keep. The console is in graphics mode, so that a resize draws nothing and the loop is
// short: many ticks then fall inside a resize.
//
// With the argument "fonts" it changes the first console's font instead, in text mode, to fonts of other
// heights and glyph counts, each of which resizes the console or rewrites its cells and draws it again.
#include <kavro/abi/console.h>
#include <kavro/abi/termios.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

namespace {

int request(int fd, unsigned what, long argument = 0)
{
    return outcome(ioctl(fd, what, argument));
}

// 32 by 32 cells fill a 2 KB buffer and 32 by 8 a 512-byte one, so nothing lies spare after the ends.
constexpr vt_size_record tall = {32, 32, 0}, short_one = {8, 32, 0};
constexpr long rounds = 20000;

// The cursor as the screen-memory device reports it is on the screen.
void expect_cursor_inside(int screen, unsigned rows, unsigned cols)
{
    unsigned char header[4] = {};
    CHECK_EQ(pread(screen, header, 4, 0), 4);
    CHECK_EQ(header[0], rows);
    CHECK_EQ(header[1], cols);
    CHECK_LT(header[2], cols);
    CHECK_LT(header[3], rows);
}

// Glyph g, line y of the tall font is g ^ y, and of the wide one g + y.
unsigned char tall_font[256 * 32], wide_font[512 * 32];
constexpr long font_rounds = 150;

void font_changes(int console, int screen)
{
    for (unsigned g = 0; g < 512; g++)
        for (unsigned y = 0; y < 32; y++) {
            if (g < 256)
                tall_font[32 * g + y] = y < 16 ? (unsigned char)(g ^ y) : 0;
            wide_font[32 * g + y] = y < 8 ? (unsigned char)(g + y) : 0;
        }
    // The second console holds the tall font, for the first to copy.
    int second = open("/dev/tty2", O_RDWR);
    CHECK_GE(second, 0);
    console_font_op_record load = {0, 0, 8, 16, 256, u32(long(tall_font))};
    CHECK_EQ(request(second, KD_FONT_OP, long(&load)), 0);

    const struct {
        console_font_op_record op;
        unsigned rows;
    } changes[] = {
        {{0, 0, 8, 16, 256, u32(long(tall_font))}, 15}, // taller glyphs: half the rows
        {{2, 0, 0, 0, 0, u32(long("VGA8x8"))}, 30},     // the panel's own font
        {{0, 0, 8, 8, 512, u32(long(wide_font))}, 30},  // twice the glyphs: every cell rewritten
        {{3, 0, 0, 1, 0, 0}, 15},                       // the second console's font
        {{2, 0, 0, 0, 0, u32(long("VGA8x8"))}, 30},
    };
    const char to_the_bottom_and_report[] = "\033[30;20H\033[6n";
    check::note("fonts begin");
    sleep_ms(20);
    for (long round = 0; round < font_rounds; round++)
        for (const auto& change : changes) {
            CHECK_EQ(write(console, to_the_bottom_and_report, sizeof to_the_bottom_and_report - 1),
                     ssize_t(sizeof to_the_bottom_and_report - 1));
            console_font_op_record op = change.op;
            CHECK_EQ(request(console, KD_FONT_OP, long(&op)), 0);
            expect_cursor_inside(screen, change.rows, 40);
            CHECK_EQ(request(console, TCFLSH, TCIFLUSH), 0);
        }
    check::note("fonts end");
    sleep_ms(20);

    // Every cell kept the plain attribute that all were written with, whatever layout of glyph and colour
    // bits the console had when an echo came; and the echoes reached the console.
    static unsigned char cells[4 + 2 * 30 * 40];
    CHECK_EQ(pread(screen, cells, sizeof cells, 0), ssize_t(sizeof cells));
    unsigned odd_attributes = 0;
    for (unsigned i = 4; i < sizeof cells; i += 2)
        odd_attributes += cells[i + 1] != 0x07;
    CHECK_EQ(odd_attributes, 0u);
    CHECK_EQ(write(console, "\033[2J\033[6n", 8), 8);
    sleep_ms(30);
    CHECK_EQ(pread(screen, cells, sizeof cells, 0), ssize_t(sizeof cells));
    bool found = false;
    for (unsigned i = 4; i + 2 * 3 < sizeof cells && !found; i += 2)
        found = cells[i] == '^' && cells[i + 2] == '[' && cells[i + 4] == '[';
    CHECK(found);

    // While the host refuses the memory for the cells of a new size, a font that needs them is refused
    // and the console keeps its font and size; with memory back the same font is taken.
    const console_font_op_record needs_cells[] = {
        {0, 0, 8, 14, 512, u32(long(wide_font))}, // a font of its own: 17 rows
        {0, 0, 8, 16, 256, u32(long(tall_font))}, // the second console's, shared: 15 rows
        {3, 0, 0, 1, 0, 0},
    };
    check::note("no memory");
    sleep_ms(20);
    for (const console_font_op_record& each : needs_cells) {
        console_font_op_record op = each;
        CHECK_EQ(request(console, KD_FONT_OP, long(&op)), -ENOMEM);
        console_font_op_record now = {1, 0, 8, 32, 512, 0};
        CHECK_EQ(request(console, KD_FONT_OP, long(&now)), 0);
        CHECK_EQ(now.height, 8u);
        CHECK_EQ(now.charcount, 256u);
        expect_cursor_inside(screen, 30, 40);
    }
    check::note("memory back");
    sleep_ms(20);
    console_font_op_record op = needs_cells[0];
    CHECK_EQ(request(console, KD_FONT_OP, long(&op)), 0);
    expect_cursor_inside(screen, 17, 40);
    op = {2, 0, 0, 0, 0, u32(long("VGA8x8"))};
    CHECK_EQ(request(console, KD_FONT_OP, long(&op)), 0);
    expect_cursor_inside(screen, 30, 40);
    close(second);
}

} // namespace

int main(int argc, char** argv, char**)
{
    int console = open("/dev/tty1", O_RDWR);
    int screen = open("/dev/vcsa1", O_RDONLY);
    CHECK_GE(console, 0);
    CHECK_GE(screen, 0);
    termios settings = {};
    CHECK_EQ(request(console, TCGETS, long(&settings)), 0);
    settings.c_lflag |= ECHO | ECHOCTL;
    CHECK_EQ(request(console, TCSETS, long(&settings)), 0);
    if (argc > 1 && strcmp(argv[1], "fonts") == 0) {
        font_changes(console, screen);
        checks_done();
        return 0;
    }
    CHECK_EQ(request(console, KD_SET_MODE, KD_GRAPHICS), 0);
    check::note("sizes begin");
    sleep_ms(20);

    const char to_the_bottom_and_report[] = "\033[32;20H\033[6n";
    for (long round = 0; round < rounds; round++) {
        CHECK_EQ(request(console, VT_SET_SIZE, long(&tall)), 0);
        CHECK_EQ(write(console, to_the_bottom_and_report, sizeof to_the_bottom_and_report - 1),
                 ssize_t(sizeof to_the_bottom_and_report - 1));
        CHECK_EQ(request(console, VT_SET_SIZE, long(&short_one)), 0);
        if (round % 64 == 0)
            expect_cursor_inside(screen, 8, 32);
        CHECK_EQ(request(console, TCFLSH, TCIFLUSH), 0);
    }
    // The host looks past the end of the small buffer.
    check::note("shrunk");
    sleep_ms(30);

    // The echoes reached the console: a report's text is on the screen.
    sleep_ms(30);
    CHECK_EQ(request(console, VT_SET_SIZE, long(&tall)), 0);
    CHECK_EQ(write(console, "\033[2J\033[6n", 8), 8);
    sleep_ms(30);
    static unsigned char cells[4 + 2 * 32 * 32];
    CHECK_EQ(pread(screen, cells, sizeof cells, 0), ssize_t(sizeof cells));
    bool found = false;
    for (unsigned i = 4; i + 2 * 3 < sizeof cells && !found; i += 2)
        found = cells[i] == '^' && cells[i + 2] == '[' && cells[i + 4] == '[';
    CHECK(found);
    CHECK_EQ(request(console, KD_SET_MODE, KD_TEXT), 0);
    vt_size_record panel = {30, 40, 0};
    CHECK_EQ(request(console, VT_SET_SIZE, long(&panel)), 0);
    checks_done();
    return 0;
}
