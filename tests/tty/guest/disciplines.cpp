// Runs as init, with two spare disciplines in the kernel (5 takes nothing, 6 cannot be opened): readers
// and writers that sleep while their terminal is flushed, closed or given another discipline.
#include <kavro/abi/termios.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

namespace {

constexpr int silent_discipline = 5;
constexpr int unopenable_discipline = 6;

struct pair {
    int master = -1;
    int slave = -1;
};

pair open_pair()
{
    pair opened;
    opened.master = open("/dev/ptyp0", O_RDWR);
    CHECK_GE(opened.master, 0);
    opened.slave = open("/dev/ttyp0", O_RDWR | O_NOCTTY);
    CHECK_GE(opened.slave, 0);
    // No echo: a discipline change waits for the slave's output to be read, and nobody reads it here.
    termios settings = {};
    CHECK_EQ(ioctl(opened.slave, TCGETS, long(&settings)), 0);
    settings.c_lflag &= ~ECHO;
    CHECK_EQ(ioctl(opened.slave, TCSETS, long(&settings)), 0);
    return opened;
}

void close_pair(const pair& opened)
{
    close(opened.slave);
    close(opened.master);
}

// A child that does `body` and exits with what it returns; the parent gets it back with `result_of`.
template <typename Body>
pid_t in_child(Body body)
{
    pid_t child = fork();
    if (child == 0)
        _exit(body());
    return child;
}

int result_of(pid_t child)
{
    int status = -1;
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK(WIFEXITED(status));
    return WEXITSTATUS(status);
}

bool still_running(pid_t child)
{
    int status;
    return waitpid(child, &status, WNOHANG) == 0;
}

enum outcome { got_io_error = 1, got_end = 2, got_line = 3, got_other = 4 };

int read_outcome(int fd, const char* wanted)
{
    char line[64] = {};
    ssize_t n = read(fd, line, sizeof line - 1);
    if (n < 0)
        return errno == EIO ? got_io_error : got_other;
    if (n == 0)
        return got_end;
    return strcmp(line, wanted) == 0 ? got_line : got_other;
}

void switch_under_a_reader()
{
    pair opened = open_pair();
    pid_t reader = in_child([&] { return read_outcome(opened.slave, ""); });
    sleep_ms(100);
    CHECK(still_running(reader));
    int number = silent_discipline;
    CHECK_EQ(ioctl(opened.slave, TIOCSETD, long(&number)), 0);
    CHECK_EQ(result_of(reader), got_io_error);
    int now = -1;
    CHECK_EQ(ioctl(opened.slave, TIOCGETD, long(&now)), 0);
    CHECK_EQ(now, silent_discipline);
    char byte;
    CHECK_EQ(read(opened.slave, &byte, 1), -1);
    CHECK_EQ(errno, EIO);

    // Back to the standard one, which works as new.
    number = N_TTY;
    CHECK_EQ(ioctl(opened.slave, TIOCSETD, long(&number)), 0);
    CHECK_EQ(write(opened.master, "ok\n", 3), 3);
    CHECK_EQ(read_outcome(opened.slave, "ok\n"), got_line);

    // One that cannot be opened leaves the standard one in place; an unknown one is refused.
    number = unopenable_discipline;
    CHECK_EQ(ioctl(opened.slave, TIOCSETD, long(&number)), -1);
    CHECK_EQ(errno, ENOMEM);
    number = 7;
    CHECK_EQ(ioctl(opened.slave, TIOCSETD, long(&number)), -1);
    CHECK_EQ(errno, EINVAL);
    CHECK_EQ(ioctl(opened.slave, TIOCGETD, long(&now)), 0);
    CHECK_EQ(now, N_TTY);
    CHECK_EQ(write(opened.master, "still\n", 6), 6);
    CHECK_EQ(read_outcome(opened.slave, "still\n"), got_line);
    close_pair(opened);
}

void switch_under_a_writer()
{
    pair opened = open_pair();
    // ^S stops the slave's output, so its writer sleeps with nothing queued.
    CHECK_EQ(write(opened.master, "\x13", 1), 1);
    pid_t writer = in_child([&] {
        static char block[8192];
        memset(block, 'w', sizeof block);
        ssize_t n = write(opened.slave, block, sizeof block);
        return n < 0 && errno == EIO ? got_io_error : got_other;
    });
    sleep_ms(100);
    CHECK(still_running(writer));
    int number = silent_discipline;
    CHECK_EQ(ioctl(opened.slave, TIOCSETD, long(&number)), 0);
    CHECK_EQ(result_of(writer), got_io_error);
    number = N_TTY;
    CHECK_EQ(ioctl(opened.slave, TIOCSETD, long(&number)), 0);
    // ^Q lets it go again.
    CHECK_EQ(write(opened.master, "\x11", 1), 1);
    CHECK_EQ(write(opened.slave, "out", 3), 3);
    char echoed[8] = {};
    CHECK_EQ(read(opened.master, echoed, sizeof echoed), 3);
    close_pair(opened);
}

void flush_under_a_reader()
{
    pair opened = open_pair();
    pid_t reader = in_child([&] { return read_outcome(opened.slave, "line\n"); });
    sleep_ms(100);
    CHECK_EQ(write(opened.master, "partial", 7), 7);
    sleep_ms(50);
    CHECK_EQ(ioctl(opened.slave, TCFLSH, TCIFLUSH), 0);
    CHECK(still_running(reader));
    CHECK_EQ(write(opened.master, "line\n", 5), 5);
    CHECK_EQ(result_of(reader), got_line);
    close_pair(opened);
}

void close_under_a_reader()
{
    pair opened = open_pair();
    pid_t reader = in_child([&] {
        close(opened.master);
        return read_outcome(opened.slave, "");
    });
    sleep_ms(100);
    CHECK(still_running(reader));
    close(opened.master);
    CHECK_EQ(result_of(reader), got_end);
    close(opened.slave);
}

u32 free_memory()
{
    system_info info = {};
    CHECK_EQ(sysinfo(&info), 0);
    return info.freeram;
}

void one_round()
{
    NOTE("switch under a reader");
    switch_under_a_reader();
    NOTE("switch under a writer");
    switch_under_a_writer();
    NOTE("flush under a reader");
    flush_under_a_reader();
    NOTE("close under a reader");
    close_under_a_reader();
}

} // namespace

int main(int, char**, char**)
{
    one_round();
    u32 before = free_memory();
    for (int round = 0; round < 10; round++)
        one_round();
    u32 after = free_memory();
    // A round that kept a terminal's page would have kept ten by now.
    CHECK_LE(before - after, 4u * 4096);
    NOTE("bytes kept by ten rounds", long(before) - long(after));
    checks_done(0);
    for (;;)
        pause();
}
