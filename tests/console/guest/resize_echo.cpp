// Runs as init: shrinks and grows the consoles again and again while the timer's bottom half echoes
// into the first console the answers to its cursor reports, with the cursor on a row that the smaller
// size does not keep. The console is in graphics mode, so that a resize draws nothing and the loop is
// short: many ticks then fall inside a resize.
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

} // namespace

int main(int, char**, char**)
{
    int console = open("/dev/tty1", O_RDWR);
    int screen = open("/dev/vcsa1", O_RDONLY);
    CHECK_GE(console, 0);
    CHECK_GE(screen, 0);
    termios settings = {};
    CHECK_EQ(request(console, TCGETS, long(&settings)), 0);
    settings.c_lflag |= ECHO | ECHOCTL;
    CHECK_EQ(request(console, TCSETS, long(&settings)), 0);
    CHECK_EQ(request(console, KD_SET_MODE, KD_GRAPHICS), 0);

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
