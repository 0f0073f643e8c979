// Runs as init, on the serial line, in the part that the scenario names; the scenario types and watches.
//
//   edit     a line with erase and kill, then end of file
//   errors   bytes marked by parity, framing and break, and the counters of the line
//   break    a break with BRKINT signals the foreground group
//   carrier  losing the carrier hangs the line up and signals the session
//   drain    reads a megabyte slowly, under the flow control that argv[2] names
//   flood    writes a megabyte, which the far end takes at its own pace
#include <kavro/abi/serial.h>
#include <kavro/abi/termios.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/child.h>
#include <support/guest_calls.h>

namespace {

constexpr const char* line_path = "/dev/ttyS0";
constexpr size_t megabyte = 1 << 20;

int open_line(unsigned flags = 0)
{
    int fd = open(line_path, O_RDWR | flags);
    CHECK_GE(fd, 0);
    return fd;
}

termios settings_of(int fd)
{
    termios settings = {};
    CHECK_EQ(ioctl(fd, TCGETS, long(&settings)), 0);
    return settings;
}

void apply(int fd, const termios& settings)
{
    CHECK_EQ(ioctl(fd, TCSETS, long(&settings)), 0);
}

rs_line_counts line_counts(int fd)
{
    rs_line_counts counts = {};
    CHECK_EQ(ioctl(fd, TIOCGICOUNT, long(&counts)), 0);
    return counts;
}

rs_port_config port_config(int fd)
{
    rs_port_config config = {};
    CHECK_EQ(ioctl(fd, TIOCGSERIAL, long(&config)), 0);
    return config;
}

void set_port_config(int fd, const rs_port_config& config)
{
    CHECK_EQ(ioctl(fd, TIOCSSERIAL, long(&config)), 0);
}

void set_speed(termios& settings, u32 speed)
{
    settings.c_cflag = (settings.c_cflag & ~CBAUD) | speed;
}

void say(int fd, const char* text)
{
    CHECK_EQ(write(fd, text, strlen(text)), ssize_t(strlen(text)));
}

// Reads exactly `count` bytes, or what comes before an error.
size_t read_fully(int fd, u8* into, size_t count)
{
    size_t got = 0;
    while (got < count) {
        ssize_t n = read(fd, into + got, count - got);
        if (n <= 0)
            break;
        got += n;
    }
    return got;
}

void edit()
{
    int fd = open_line();
    say(fd, "ready\n");
    char line[64];
    CHECK_EQ(read(fd, line, sizeof line), 4);
    CHECK_EQ(memcmp(line, "abd\n", 4), 0);
    CHECK_EQ(read(fd, line, sizeof line), 3);
    CHECK_EQ(memcmp(line, "xyz", 3), 0);
    CHECK_EQ(read(fd, line, sizeof line), 0);
    say(fd, "done\n");
}

void make_raw(termios& settings)
{
    settings.c_iflag = 0;
    settings.c_oflag = 0;
    settings.c_lflag = 0;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
}

void errors()
{
    int fd = open_line();
    termios settings = settings_of(fd);
    make_raw(settings);
    settings.c_iflag = INPCK | PARMRK;
    apply(fd, settings);
    say(fd, "ready\n");
    const u8 expected[] = {'a', 0xff, 0, 'b', 0xff, 0, 'c', 0xff, 0, 0, 0xff, 0xff, 'z'};
    u8 got[sizeof expected] = {};
    CHECK_EQ(read_fully(fd, got, sizeof got), sizeof got);
    for (size_t i = 0; i < sizeof got; i++)
        CHECK_EQ(got[i], expected[i]);

    // The same faults, ignored.
    settings.c_iflag = INPCK | IGNPAR | IGNBRK;
    apply(fd, settings);
    say(fd, "again\n");
    u8 one = 0;
    CHECK_EQ(read(fd, &one, 1), 1);
    CHECK_EQ(one, 'q');

    rs_line_counts counts = line_counts(fd);
    CHECK_EQ(counts.parity, 2u);
    CHECK_EQ(counts.frame, 2u);
    CHECK_EQ(counts.brk, 2u);
    CHECK_EQ(counts.rx, 10u);
    CHECK_EQ(counts.overrun, 0u);
}

volatile int signals_seen[65];

void count_signal(int signal)
{
    signals_seen[signal] = signals_seen[signal] + 1;
}

// A session leader with the line as its controlling terminal, in a child: init takes no signals.
template <typename Body>
void in_session(Body body)
{
    run_in_child([&] {
        CHECK_EQ(setsid(), getpid());
        body();
    });
}

void break_signals()
{
    in_session([] {
        signal(SIGINT, reinterpret_cast<uintptr_t>(count_signal));
        int fd = open_line();
        pid_t group = -1;
        CHECK_EQ(ioctl(fd, TIOCGPGRP, long(&group)), 0);
        CHECK_EQ(group, getpid());
        termios settings = settings_of(fd);
        settings.c_iflag |= BRKINT;
        apply(fd, settings);
        say(fd, "typed ahead\nready\n");
        while (!signals_seen[SIGINT])
            pause();
        CHECK_EQ(signals_seen[SIGINT], 1);
        // The break threw away the line typed before it.
        int pending = -1;
        CHECK_EQ(ioctl(fd, TIOCINQ, long(&pending)), 0);
        CHECK_EQ(pending, 0);
        say(fd, "done\n");
    });
}

void carrier()
{
    in_session([] {
        signal(SIGHUP, reinterpret_cast<uintptr_t>(count_signal));
        int fd = open_line(O_NONBLOCK);
        termios settings = settings_of(fd);
        settings.c_cflag &= ~CLOCAL;
        apply(fd, settings);
        say(fd, "ready\n");
        while (!signals_seen[SIGHUP])
            pause();
        char byte;
        CHECK_EQ(read(fd, &byte, 1), 0);
        CHECK_EQ(write(fd, "x", 1), -1);
        CHECK_EQ(errno, EIO);
        close(fd);
        int again = open_line(O_NONBLOCK);
        rs_line_counts counts = line_counts(again);
        CHECK_EQ(counts.dcd, 2u); // down and up again
        say(again, "done\n");
    });
}

// With the break as the secure attention key, a break kills whoever has the line open; a zombie that
// has no files left is passed over.
void attention_key()
{
    int fd = open_line(O_NOCTTY);
    rs_port_config config = port_config(fd);
    config.flags |= SERIAL_BREAK_IS_SAK;
    set_port_config(fd, config);
    // Only a break that the settings ask to hear of reaches the driver's check.
    termios settings = settings_of(fd);
    settings.c_iflag |= BRKINT;
    apply(fd, settings);

    pid_t zombie = fork();
    if (zombie == 0)
        _exit(3);
    pid_t listener = fork();
    if (listener == 0) {
        open_line(O_NOCTTY);
        for (;;)
            pause();
    }
    sleep_ms(100);
    say(fd, "ready\n");
    close(fd);

    int status = -1;
    CHECK_EQ(waitpid(listener, &status, 0), listener);
    CHECK(WIFSIGNALED(status));
    CHECK_EQ(WTERMSIG(status), SIGKILL);
    CHECK_EQ(waitpid(zombie, &status, 0), zombie);
    CHECK_EQ(WEXITSTATUS(status), 3);

    fd = open_line(O_NOCTTY);
    config.flags &= ~SERIAL_BREAK_IS_SAK;
    set_port_config(fd, config);
    say(fd, "done\n");
}

// Line settings one after another; after each, a line that the far end measures.
void line_settings()
{
    int fd = open_line();
    say(fd, "ready\n");
    struct step {
        u32 cflag;
        u32 port_flags;
    };
    const step steps[] = {
        {B9600 | CS8 | CREAD | CLOCAL, 0},    {B115200 | CS8 | CREAD | CLOCAL, 0},
        {B134 | CS8 | CREAD | CLOCAL, 0},     {B1200 | CS8 | CREAD | CLOCAL, 0},
        {B4000000 | CS8 | CREAD | CLOCAL, 0}, {B38400 | CS8 | CREAD | CLOCAL, SERIAL_SPEED_115200},
        {B38400 | CS8 | CREAD | CLOCAL, 0},   {B9600 | CS7 | PARENB | PARODD | CSTOPB | CREAD | CLOCAL, 0},
    };
    rs_port_config config = port_config(fd);
    u32 plain_flags = config.flags;
    for (const step& each : steps) {
        config.flags = plain_flags | each.port_flags;
        set_port_config(fd, config);
        termios settings = settings_of(fd);
        settings.c_cflag = each.cflag;
        apply(fd, settings);
        say(fd, "x\n");
        CHECK_EQ(ioctl(fd, TCSBRK, 1), 0);
    }
    // A rate the UART cannot make falls back to the one before.
    termios settings = settings_of(fd);
    CHECK_EQ(settings.c_cflag & CBAUD, B9600);

    // An ordinary user may change the low-latency flag, but not the clock.
    pid_t child = fork();
    if (child == 0) {
        CHECK_EQ(setuid(100), 0);
        rs_port_config mine = config;
        mine.flags ^= SERIAL_LOW_LATENCY;
        CHECK_EQ(ioctl(fd, TIOCSSERIAL, long(&mine)), 0);
        mine.baud_base /= 2;
        CHECK_EQ(ioctl(fd, TIOCSSERIAL, long(&mine)), -1);
        CHECK_EQ(errno, EPERM);
        _exit(0);
    }
    int status = -1;
    CHECK_EQ(waitpid(child, &status, 0), child);
    config.flags = plain_flags;
    set_port_config(fd, config);

    // Modem lines as set and as read.
    u32 lines = TIOCM_DTR;
    CHECK_EQ(ioctl(fd, TIOCMBIC, long(&lines)), 0);
    CHECK_EQ(ioctl(fd, TIOCMGET, long(&lines)), 0);
    CHECK_EQ(lines & (TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_CAR | TIOCM_DSR),
             TIOCM_RTS | TIOCM_CTS | TIOCM_CAR | TIOCM_DSR);
    lines = TIOCM_DTR;
    CHECK_EQ(ioctl(fd, TIOCMBIS, long(&lines)), 0);
    CHECK_EQ(ioctl(fd, TIOCMGET, long(&lines)), 0);
    CHECK(lines & TIOCM_DTR);
    int empty = -1;
    CHECK_EQ(ioctl(fd, TIOCSERGETLSR, long(&empty)), 0);
    CHECK_EQ(empty, 1);

    // The driver's record, without its addresses.
    static u32 image[52];
    CHECK_EQ(ioctl(fd, TIOCSERGSTRUCT, long(image)), 0);
    CHECK_EQ(image[0], 0x5301u);
    CHECK_EQ(image[5], 0u);
    CHECK_EQ(image[6], 0u);

    // The line closes with HUPCL and drops DTR and RTS; the far end looks.
    settings = settings_of(fd);
    settings.c_cflag |= HUPCL;
    apply(fd, settings);
    say(fd, "closing\n");
    CHECK_EQ(ioctl(fd, TCSBRK, 1), 0);
    close(fd);
}

// The callout device shares the line: one side at a time.
void callout()
{
    int line = open_line();
    CHECK_EQ(open("/dev/cua0", O_RDWR | O_NONBLOCK), -1);
    CHECK_EQ(errno, EBUSY);
    close(line);

    int dialer = open("/dev/cua0", O_RDWR);
    CHECK_GE(dialer, 0);
    CHECK_EQ(open(line_path, O_RDWR | O_NONBLOCK), -1);
    CHECK_EQ(errno, EBUSY);
    pid_t waiter = fork();
    if (waiter == 0) {
        close(dialer); // or the dialer's last close would be this child's
        int fd = open(line_path, O_RDWR);
        _exit(fd >= 0 ? 0 : 1);
    }
    sleep_ms(200);
    int status = -1;
    CHECK_EQ(waitpid(waiter, &status, WNOHANG), 0);
    say(dialer, "ready\n");
    close(dialer);
    wait_for_clean_exit(waiter);
}

// TIOCMIWAIT waits for the lines it names, through changes of the others.
void modem_wait()
{
    int fd = open_line();
    // Changes of the modem lines interrupt only when somebody watches them.
    rs_port_config config = port_config(fd);
    config.flags |= SERIAL_WATCH_MODEM;
    set_port_config(fd, config);
    termios settings = settings_of(fd);
    set_speed(settings, B19200); // a new line setting reads the flag
    apply(fd, settings);
    say(fd, "ready\n");
    CHECK_EQ(ioctl(fd, TIOCMIWAIT, TIOCM_CTS), 0);
    rs_line_counts counts = line_counts(fd);
    CHECK_EQ(counts.dsr, 2u);
    CHECK_EQ(counts.cts, 1u);
    config.flags &= ~SERIAL_WATCH_MODEM;
    set_port_config(fd, config);
}

u8 pattern(size_t at)
{
    return static_cast<u8>(at * 7 + at / 251);
}

// The line, raw at 115200 baud and ready for the far end, under the flow control that `flow` names: "rts"
// for the modem lines, otherwise XON and XOFF, with `software` saying which way.
int open_fast_line(const char* flow, u32 software)
{
    int fd = open_line();
    termios settings = settings_of(fd);
    make_raw(settings);
    set_speed(settings, B115200);
    if (strcmp(flow, "rts") == 0)
        settings.c_cflag |= CRTSCTS;
    else
        settings.c_iflag |= software;
    apply(fd, settings);
    say(fd, "ready\n");
    return fd;
}

void drain(const char* flow)
{
    int fd = open_fast_line(flow, IXOFF);
    static u8 chunk[512];
    size_t at = 0;
    size_t wrong = 0;
    while (at < megabyte) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (!CHECK_GT(n, 0))
            break;
        for (ssize_t i = 0; i < n; i++)
            wrong += chunk[i] != pattern(at + i);
        at += n;
        // A slow reader: the far end outruns it many times over.
        sleep_ms(100);
    }
    CHECK_EQ(at, megabyte);
    CHECK_EQ(wrong, 0u);
    rs_line_counts counts = line_counts(fd);
    CHECK_EQ(counts.overrun, 0u);
    NOTE("bytes received", counts.rx);
}

void flood(const char* flow)
{
    int fd = open_fast_line(flow, IXON);
    static u8 chunk[4096];
    for (size_t at = 0; at < megabyte; at += sizeof chunk) {
        for (size_t i = 0; i < sizeof chunk; i++)
            chunk[i] = pattern(at + i);
        CHECK_EQ(write(fd, chunk, sizeof chunk), ssize_t(sizeof chunk));
    }
    CHECK_EQ(ioctl(fd, TCSBRK, 1), 0);
    int left = -1;
    CHECK_EQ(ioctl(fd, TIOCOUTQ, long(&left)), 0);
    CHECK_EQ(left, 0);
}

// Takes what comes at the highest rate until the line is quiet, then tells what the counters say.
void burst()
{
    int fd = open_line();
    termios settings = settings_of(fd);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    say(fd, "ready\n");
    make_raw(settings);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 10;
    set_speed(settings, B1152000);
    apply(fd, settings);
    static u8 chunk[4096];
    size_t total = 0, strangers = 0;
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; i++)
            strangers += chunk[i] != 'x';
        total += n;
    }
    rs_line_counts counts = line_counts(fd);
    // What the line lost is counted, and nothing stands in for it.
    CHECK_GT(counts.overrun, 0u);
    CHECK_EQ(total, counts.rx);
    CHECK_EQ(strangers, 0u);
}

} // namespace

int main(int argc, char** argv, char**)
{
    const char* part = argc > 1 ? argv[1] : "";
    const char* flow = argc > 2 ? argv[2] : "rts";
    if (strcmp(part, "edit") == 0)
        edit();
    else if (strcmp(part, "errors") == 0)
        errors();
    else if (strcmp(part, "break") == 0)
        break_signals();
    else if (strcmp(part, "carrier") == 0)
        carrier();
    else if (strcmp(part, "drain") == 0)
        drain(flow);
    else if (strcmp(part, "settings") == 0)
        line_settings();
    else if (strcmp(part, "callout") == 0)
        callout();
    else if (strcmp(part, "modem") == 0)
        modem_wait();
    else if (strcmp(part, "sak") == 0)
        attention_key();
    else if (strcmp(part, "burst") == 0)
        burst();
    else if (strcmp(part, "flood") == 0)
        flood(flow);
    else
        CHECK(!"a part to run");
    checks_done(0);
    for (;;)
        pause();
}
