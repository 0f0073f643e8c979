// Runs as init: marks text on the first console, pastes it into the console's own input and reads it
// back; mouse reports instead of a selection; the highlight as the cells' attributes show it.
#include <kavro/abi/console.h>
#include <kavro/abi/signal.h>
#include <kavro/abi/termios.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

namespace {

constexpr unsigned cols = 40;
int console_fd = -1;
int screen_fd = -1;

struct selection_request {
    unsigned char code;
    unsigned char values[10];
};

int select(unsigned xs, unsigned ys, unsigned xe, unsigned ye, unsigned mode)
{
    const unsigned short numbers[5] = {(unsigned short)xs, (unsigned short)ys, (unsigned short)xe,
                                       (unsigned short)ye, (unsigned short)mode};
    selection_request request = {TIOCKAVRO_SET_SELECTION, {}};
    memcpy(request.values, numbers, sizeof numbers);
    return outcome(ioctl(console_fd, TIOCKAVRO, long(&request)));
}

// What a paste puts into the console's input.
const char* pasted()
{
    char code = TIOCKAVRO_PASTE_SELECTION;
    CHECK_EQ(ioctl(console_fd, TIOCKAVRO, long(&code)), 0);
    static char got[200];
    ssize_t n = read(console_fd, got, sizeof got - 1);
    got[n > 0 ? n : 0] = 0;
    return got;
}

volatile bool alarmed;

void on_alarm(int)
{
    alarmed = true;
}

unsigned char attribute_at(unsigned x, unsigned y)
{
    unsigned char cell[2] = {};
    CHECK_EQ(pread(screen_fd, cell, 2, 4 + 2 * (y * cols + x)), 2);
    return cell[1];
}

} // namespace

int main(int, char**, char**)
{
    console_fd = open("/dev/tty1", O_RDWR);
    screen_fd = open("/dev/vcsa1", O_RDONLY);
    CHECK_GE(console_fd, 0);
    CHECK_GE(screen_fd, 0);
    termios settings = {};
    CHECK_EQ(ioctl(console_fd, TCGETS, long(&settings)), 0);
    settings.c_iflag &= ~ICRNL;
    settings.c_lflag &= ~(ICANON | ECHO);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 5;
    CHECK_EQ(ioctl(console_fd, TCSETS, long(&settings)), 0);
    const char text[] =
        "\033c\033[?25lls -l\r\nword_1 two   three\r\n0123456789012345678901234567890123456789"
        "end\r\n";
    CHECK_EQ(write(console_fd, text, sizeof text - 1), ssize_t(sizeof text - 1));

    // A whole row: its text, with the blanks after it turned into a carriage return.
    CHECK_EQ(select(1, 1, 40, 1, SELECT_CHARS), 0);
    CHECK_EQ(strcmp(pasted(), "ls -l\r"), 0);
    // A start column of 0 is the last column.
    CHECK_EQ(select(0, 1, 0, 1, SELECT_CHARS), 0);
    CHECK_EQ(strcmp(pasted(), "\r"), 0);
    // Words: letters, digits and '_' together, or a run of blanks.
    CHECK_EQ(select(3, 2, 3, 2, SELECT_WORDS), 0);
    CHECK_EQ(strcmp(pasted(), "word_1"), 0);
    CHECK_EQ(select(13, 2, 13, 2, SELECT_WORDS), 0);
    CHECK_EQ(strcmp(pasted(), "   "), 0);
    // Lines: a full row carries on into the next without a carriage return.
    CHECK_EQ(select(5, 2, 5, 4, SELECT_LINES), 0);
    CHECK_EQ(strcmp(pasted(), "word_1 two   three\r0123456789012345678901234567890123456789end\r"), 0);

    // The highlight: growing a selection inverts only the cells added.
    CHECK_EQ(select(1, 3, 4, 3, SELECT_CHARS), 0);
    CHECK_EQ(attribute_at(0, 2), 0x70);
    CHECK_EQ(attribute_at(3, 2), 0x70);
    CHECK_EQ(attribute_at(4, 2), 0x07);
    CHECK_EQ(select(1, 3, 8, 3, SELECT_CHARS), 0);
    CHECK_EQ(attribute_at(3, 2), 0x70);
    CHECK_EQ(attribute_at(7, 2), 0x70);
    CHECK_EQ(attribute_at(8, 2), 0x07);
    CHECK_EQ(select(1, 1, 1, 1, SELECT_CLEAR), 0);
    CHECK_EQ(attribute_at(3, 2), 0x07);
    // The text outlives the highlight.
    CHECK_EQ(strcmp(pasted(), "01234567"), 0);
    constexpr unsigned no_such_mode = 9;
    CHECK_EQ(select(1, 1, 1, 1, no_such_mode), -EINVAL);
    CHECK_EQ(ioctl(console_fd, TIOCKAVRO, 16), -1);
    CHECK_EQ(errno, EFAULT);

    // With mouse reports asked for, a selection with bit 4 becomes a report.
    CHECK_EQ(write(console_fd, "\033[?9h", 5), 5);
    CHECK_EQ(select(5, 6, 5, 6, SELECT_MOUSE_REPORT | 1), 0);
    static char report[16];
    CHECK_EQ(read(console_fd, report, sizeof report), 6);
    CHECK_EQ(memcmp(report, "\033[M!%&", 6), 0);
    char code = TIOCKAVRO_MOUSE_REPORTING;
    CHECK_EQ(ioctl(console_fd, TIOCKAVRO, long(&code)), 0);
    CHECK_EQ(code, 1);
    CHECK_EQ(write(console_fd, "\033[?9l", 5), 5);

    // Pasting the whole screen again and again fills the input nobody reads; a signal ends the wait, and
    // the paste that it cut short still succeeds.
    signal_action action = {};
    action.sa_handler = reinterpret_cast<uintptr_t>(on_alarm);
    CHECK_EQ(sigaction(SIGALRM, &action, nullptr), 0);
    static char full[30 * cols];
    memset(full, 'x', sizeof full - 1);
    CHECK_EQ(write(console_fd, "\033[H", 3), 3);
    CHECK_EQ(write(console_fd, full, sizeof full - 1), ssize_t(sizeof full - 1));
    CHECK_EQ(select(1, 1, cols, 30, SELECT_CHARS), 0);
    alarm(1);
    code = TIOCKAVRO_PASTE_SELECTION;
    int result = 0;
    for (unsigned i = 0; i < 20 && result == 0 && !alarmed; i++)
        result = ioctl(console_fd, TIOCKAVRO, long(&code));
    CHECK_EQ(result, 0);
    CHECK(alarmed);
    CHECK_EQ(ioctl(console_fd, TCFLSH, TCIFLUSH), 0);
    checks_done();
    return 0;
}
