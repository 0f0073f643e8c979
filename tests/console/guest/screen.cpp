// Runs as init: writes escape streams to the first console and reports what its screen holds, read back
// through the screen-memory device, for the host to compare with a reference terminal.
#include <kavro/abi/termios.h>
#include <runtime/runtime.h>
#include <support/check.h>

#include "../streams.h"

namespace {

int console_fd = -1;
int screen_fd = -1;

void write_all(const char* bytes, size_t count)
{
    while (count) {
        ssize_t n = write(console_fd, bytes, count);
        CHECK_GT(n, 0);
        if (n <= 0)
            return;
        bytes += n;
        count -= size_t(n);
    }
}

// One note for the cursor and one for each row of characters.
void report_screen(const char* name)
{
    static unsigned char dump[4 + 2 * streams::rows * streams::cols];
    CHECK_EQ(lseek(screen_fd, 0, 0), 0);
    CHECK_EQ(read(screen_fd, dump, sizeof dump), ssize_t(sizeof dump));
    CHECK_EQ(dump[0], streams::rows);
    CHECK_EQ(dump[1], streams::cols);
    static char line[200];
    snprintf(line, sizeof line, "case %s", name);
    check::note(line);
    snprintf(line, sizeof line, "cursor %u %u", dump[2], dump[3]);
    check::note(line);
    for (unsigned r = 0; r < streams::rows; r++) {
        char* at = line + snprintf(line, sizeof line, "row %02u |", r);
        for (unsigned c = 0; c < streams::cols; c++) {
            unsigned char glyph = dump[4 + 2 * (r * streams::cols + c)];
            *at++ = glyph >= 32 && glyph < 127 ? char(glyph) : '?';
        }
        *at++ = '|';
        *at = 0;
        check::note(line);
    }
}

void run_stream(const char* name, const char* bytes)
{
    write_all("\033c", 2);
    write_all(bytes, strlen(bytes));
    report_screen(name);
}

// Replies come back as input of the console's own terminal.
void replies()
{
    termios settings = {};
    CHECK_EQ(ioctl(console_fd, TCGETS, long(&settings)), 0);
    settings.c_lflag &= ~(ICANON | ECHO);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 10;
    CHECK_EQ(ioctl(console_fd, TCSETS, long(&settings)), 0);
    static const struct {
        const char* ask;
        const char* reply;
    } asked[] = {
        {"\033c\033[7;12H\033[6n", "\033[7;12R"},
        {"\033[5n", "\033[0n"},
        {"\033Z", "\033[?6c"},
        {"\033[c", "\033[?6c"},
        {"\033[4;20r\033[?6h\033[3;5H\033[6n\033[?6l\033[r", "\033[3;5R"},
    };
    for (const auto& each : asked) {
        write_all(each.ask, strlen(each.ask));
        char got[32] = {};
        size_t length = 0;
        while (length < strlen(each.reply)) {
            ssize_t n = read(console_fd, got + length, sizeof got - 1 - length);
            if (n <= 0)
                break;
            length += size_t(n);
        }
        CHECK_EQ(strcmp(got, each.reply), 0);
    }
}

// A software cursor that inverts its cell's colours: dumps show the cell beneath it, and a cell stored
// under it stays when the cursor moves on.
void soft_cursor()
{
    static const char draw[] = "\033c\033[?16;255;0cAB\033[1;1H";
    write_all(draw, sizeof draw - 1);
    unsigned char cells[4 + 4];
    CHECK_EQ(pread(screen_fd, cells, sizeof cells, 0), ssize_t(sizeof cells));
    CHECK_EQ(cells[4], 'A');
    CHECK_EQ(cells[5], cells[7]);
    const unsigned char stored[] = {'Z', cells[5]};
    CHECK_EQ(pwrite(screen_fd, stored, sizeof stored, 4), ssize_t(sizeof stored));
    write_all("\033[1;2H", 6);
    CHECK_EQ(pread(screen_fd, cells, sizeof cells, 0), ssize_t(sizeof cells));
    CHECK_EQ(cells[4], 'Z');
    CHECK_EQ(cells[5], cells[7]);
    CHECK_EQ(cells[6], 'B');
    write_all("\033[?0c", 5);
}

} // namespace

int main(int argc, char** argv, char**)
{
    const char* part = argc > 1 ? argv[1] : "streams";
    console_fd = open("/dev/tty1", O_RDWR);
    CHECK_GE(console_fd, 0);
    screen_fd = open("/dev/vcsa1", O_RDWR);
    CHECK_GE(screen_fd, 0);
    // The bytes reach the console as they are written.
    termios settings = {};
    CHECK_EQ(ioctl(console_fd, TCGETS, long(&settings)), 0);
    settings.c_oflag &= ~OPOST;
    CHECK_EQ(ioctl(console_fd, TCSETS, long(&settings)), 0);

    if (strcmp(part, "streams") == 0) {
        for (const streams::stream_case& each : streams::cases)
            run_stream(each.name, each.bytes);
        for (const streams::own_case& each : streams::own_cases)
            run_stream(each.name, each.bytes);
    } else if (strcmp(part, "random") == 0) {
        static char bytes[streams::random_length];
        for (unsigned i = 0; i < streams::random_cases; i++) {
            streams::random_stream generator{0x5eed0000u + i};
            generator.fill(bytes, sizeof bytes);
            char name[16];
            snprintf(name, sizeof name, "random %u", i);
            run_stream(name, bytes);
        }
    } else if (strcmp(part, "replies") == 0) {
        replies();
    } else if (strcmp(part, "soft_cursor") == 0) {
        soft_cursor();
    }
    checks_done();
    return 0;
}
