// Runs as init and drives pseudo terminals from both sides: line editing and echo, the four kinds of
// non-canonical read, job control and hang-up.
#include <kavro/abi/termios.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/child.h>
#include <support/guest_calls.h>

namespace {

// Bytes that may hold zeros, from a string literal or a buffer.
struct bytes {
    const char* data = "";
    size_t size = 0;

    constexpr bytes(const char* from, size_t length) : data(from), size(length) {}
    template <size_t N>
    constexpr bytes(const char (&text)[N]) : data(text), size(N - 1)
    {}

    bool operator==(const bytes& other) const
    {
        return size == other.size && memcmp(data, other.data, size) == 0;
    }
};

struct pair {
    int master = -1;
    int slave = -1;
};

pair open_pair(unsigned slave_flags = O_NOCTTY)
{
    pair opened;
    opened.master = open("/dev/ptyp0", O_RDWR | O_NONBLOCK);
    CHECK_GE(opened.master, 0);
    opened.slave = open("/dev/ttyp0", O_RDWR | slave_flags);
    CHECK_GE(opened.slave, 0);
    return opened;
}

void close_pair(pair& opened)
{
    close(opened.slave);
    close(opened.master);
}

termios settings_of(int fd)
{
    termios settings = {};
    CHECK_EQ(ioctl(fd, TCGETS, long(&settings)), 0);
    return settings;
}

// All that can be read now, without waiting.
bytes drain(int fd)
{
    static char taken[1024];
    size_t got = 0;
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    for (;;) {
        ssize_t n = read(fd, taken + got, sizeof taken - got);
        if (n <= 0)
            break;
        got += n;
    }
    fcntl(fd, F_SETFL, flags);
    return {taken, got};
}

struct line_case {
    const char* name;
    u32 iflag_on, iflag_off, oflag_on, lflag_on, lflag_off;
    bytes typed, read, echo;
};

// What the slave reads and what the master sees echoed, for each setting and input.
const line_case line_cases[] = {
    {"erase", 0, 0, 0, 0, 0,
     "ab\x7f"
     "c\n",
     "ac\n", "ab\b \bc\r\n"},
    {"printed erase", 0, 0, 0, ECHOPRT, 0, "abc\x7f\x7f\x7f\n", "\n", "abc\\cba/\r\n"},
    {"printed erase left open", 0, 0, 0, ECHOPRT, 0,
     "abc\x7f\x7f"
     "d\n",
     "ad\n", "abc\\cb/d\r\n"},
    {"word erase", 0, 0, 0, 0, 0, "foo bar  \x17\n", "foo \n", "foo bar  \b \b\b \b\b \b\b \b\b \b\r\n"},
    {"kill shown", 0, 0, 0, 0, ECHOKE, "abc\x15\n", "\n", "abc^U\r\n\r\n"},
    {"kill erased", 0, 0, 0, 0, 0, "abc\x15x\n", "x\n", "abc\b \b\b \b\b \bx\r\n"},
    {"tab erased", 0, 0, 0, 0, 0, "ab\t\x7f\n", "ab\n", "ab\t\b\b\b\b\b\b\r\n"},
    {"end of file", 0, 0, 0, 0, 0, "ab\x04", "ab", "ab"},
    {"interrupt flushes", 0, 0, 0, 0, 0,
     "ab\x03"
     "cd\n",
     "cd\n", "cd\r\n"},
    {"interrupt kept", 0, 0, 0, NOFLSH, 0,
     "ab\x03"
     "cd\n",
     "abcd\n", "abcd\r\n"},
    {"return mapped", 0, 0, 0, 0, 0, "ab\r", "ab\n", "ab\r\n"},
    {"return ignored", IGNCR, 0, 0, 0, 0, "ab\r\n", "ab\n", "ab\r\n"},
    {"control shown", 0, 0, 0, 0, 0, "a\x01\n", "a\x01\n", "a^A\r\n"},
    {"literal next", 0, 0, 0, 0, 0, "a\x16\x7f\n", "a\x7f\n", "a^\b^?\r\n"},
    {"stripped", ISTRIP, 0, 0, 0, 0, "\xe1\n", "a\n", "a\r\n"},
    {"lower cased", IUCLC, 0, 0, 0, 0, "AB\n", "ab\n", "ab\r\n"},
    {"newline echo only", 0, 0, 0, ECHONL, ECHO, "ab\n", "ab\n", "\r\n"},
    {"raw", 0, ICRNL | IXON, 0, 0, ICANON | ECHO | ISIG, "a\x7f\r\x03", "a\x7f\r\x03", ""},
    {"marked ff", PARMRK, ICRNL | IXON, 0, 0, ICANON | ECHO | ISIG, "\xff", "\xff\xff", ""},
    {"any key restarts", IXANY, 0, 0, 0, 0,
     "\x13"
     "a\n",
     "\n", "\r\n"},
    {"lines", 0, 0, 0, 0, 0, "one\ntwo\n", "one\ntwo\n", "one\r\ntwo\r\n"},
};

void line_discipline_table()
{
    for (const line_case& each : line_cases) {
        NOTE(each.name);
        pair opened = open_pair();
        termios settings = settings_of(opened.slave);
        settings.c_iflag = (settings.c_iflag | each.iflag_on) & ~each.iflag_off;
        settings.c_oflag |= each.oflag_on;
        settings.c_lflag = (settings.c_lflag | each.lflag_on) & ~each.lflag_off;
        CHECK_EQ(ioctl(opened.slave, TCSETS, long(&settings)), 0);
        CHECK_EQ(write(opened.master, each.typed.data, each.typed.size), ssize_t(each.typed.size));
        bytes read_back = drain(opened.slave);
        CHECK(read_back == each.read);
        bytes echoed = drain(opened.master);
        CHECK(echoed == each.echo);
        close_pair(opened);
    }
}

void output_processing()
{
    pair opened = open_pair();
    termios settings = settings_of(opened.slave);
    settings.c_oflag |= XTABS;
    CHECK_EQ(ioctl(opened.slave, TCSETS, long(&settings)), 0);
    CHECK_EQ(write(opened.slave, "a\tb\n", 4), 4);
    CHECK(drain(opened.master) == "a       b\r\n");
    close_pair(opened);
}

long now_ms()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return now.tv_sec * 1000 + now.tv_usec / 1000;
}

// A child types the pieces at their times, counted from now.
struct typed_piece {
    long at_ms;
    const char* text;
};

template <size_t N>
pid_t type_later(int master, const typed_piece (&pieces)[N])
{
    pid_t child = fork();
    if (child == 0) {
        long start = now_ms();
        for (const typed_piece& piece : pieces) {
            sleep_ms(piece.at_ms - (now_ms() - start));
            write(master, piece.text, strlen(piece.text));
        }
        _exit(0);
    }
    return child;
}

struct timed_read {
    ssize_t bytes;
    long elapsed_ms;
};

timed_read read_timed(int fd, size_t count)
{
    static char buffer[64];
    long start = now_ms();
    ssize_t n = read(fd, buffer, count);
    return {n, now_ms() - start};
}

void set_min_time(int fd, u8 vmin, u8 vtime)
{
    termios settings = settings_of(fd);
    settings.c_lflag &= ~(ICANON | ECHO);
    settings.c_cc[VMIN] = vmin;
    settings.c_cc[VTIME] = vtime;
    CHECK_EQ(ioctl(fd, TCSETS, long(&settings)), 0);
}

void reap(pid_t child)
{
    int status;
    CHECK_EQ(waitpid(child, &status, 0), child);
}

void min_and_time()
{
    pair opened = open_pair();

    // Neither: what is there, at once.
    set_min_time(opened.slave, 0, 0);
    timed_read got = read_timed(opened.slave, 10);
    CHECK_EQ(got.bytes, 0);
    CHECK_LE(got.elapsed_ms, 10);
    write(opened.master, "xy", 2);
    CHECK_EQ(read_timed(opened.slave, 10).bytes, 2);

    // A time only: the first byte, or nothing after the time.
    set_min_time(opened.slave, 0, 5);
    got = read_timed(opened.slave, 10);
    CHECK_EQ(got.bytes, 0);
    CHECK_GE(got.elapsed_ms, 490);
    CHECK_LE(got.elapsed_ms, 520);
    pid_t typist = type_later(opened.master, {{100, "a"}, {100, ""}});
    got = read_timed(opened.slave, 10);
    CHECK_EQ(got.bytes, 1);
    CHECK_LE(got.elapsed_ms, 150);
    reap(typist);

    // A minimum only: waits for it, then takes what has come.
    set_min_time(opened.slave, 3, 0);
    typist = type_later(opened.master, {{100, "ab"}, {200, "cdef"}});
    got = read_timed(opened.slave, 10);
    CHECK_EQ(got.bytes, 6);
    CHECK_GE(got.elapsed_ms, 190);
    reap(typist);

    // Both: no limit before the first byte, then the time between bytes.
    set_min_time(opened.slave, 3, 2);
    typist = type_later(opened.master, {{100, "a"}, {150, "b"}});
    got = read_timed(opened.slave, 10);
    CHECK_EQ(got.bytes, 2);
    CHECK_GE(got.elapsed_ms, 340);
    CHECK_LE(got.elapsed_ms, 400);
    reap(typist);

    close_pair(opened);
}

volatile int signals_seen[65];

void count_signal(int signal)
{
    signals_seen[signal] = signals_seen[signal] + 1;
}

int status_of(pid_t child, u32 options = WUNTRACED)
{
    int status = -1;
    CHECK_EQ(waitpid(child, &status, options), child);
    return status;
}

// In a new session whose controlling terminal is the slave.
template <typename Body>
void in_session(Body body)
{
    run_in_child([&] {
        CHECK_EQ(setsid(), getpid());
        body();
    });
}

void job_control()
{
    CHECK_EQ(open("/dev/tty", O_RDWR), -1);
    CHECK_EQ(errno, ENXIO);
    in_session([] {
        signal(SIGHUP, SIG_IGN); // the hang-up at the end is another test's
        pair opened = open_pair(0);

        // /dev/tty is the controlling terminal, whatever its name.
        int controlling = open("/dev/tty", O_RDWR);
        CHECK_GE(controlling, 0);
        CHECK_EQ(write(controlling, "via tty", 7), 7);
        CHECK(drain(opened.master) == "via tty");
        pid_t session = -1;
        CHECK_EQ(ioctl(controlling, TIOCGSID, long(&session)), 0);
        CHECK_EQ(session, getpid());
        close(controlling);
        pid_t foreground = -1;
        CHECK_EQ(ioctl(opened.slave, TIOCGPGRP, long(&foreground)), 0);
        CHECK_EQ(foreground, getpid());

        // A background job that reads is stopped by SIGTTIN.
        pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            char byte;
            read(opened.slave, &byte, 1);
            _exit(7);
        }
        setpgid(job, job);
        int status = status_of(job);
        CHECK(WIFSTOPPED(status));
        CHECK_EQ(WSTOPSIG(status), SIGTTIN);
        kill(job, SIGKILL);
        status_of(job, 0);

        // With TOSTOP, one that writes is stopped by SIGTTOU; one that ignores it writes.
        termios settings = settings_of(opened.slave);
        settings.c_lflag |= TOSTOP;
        CHECK_EQ(ioctl(opened.slave, TCSETS, long(&settings)), 0);
        for (int round = 0; round < 2; round++) {
            bool ignoring = round == 1;
            job = fork();
            if (job == 0) {
                setpgid(0, 0);
                if (ignoring)
                    signal(SIGTTOU, SIG_IGN);
                _exit(write(opened.slave, "w", 1) == 1 ? 3 : 4);
            }
            setpgid(job, job);
            status = status_of(job);
            if (ignoring) {
                CHECK(WIFEXITED(status));
                CHECK_EQ(WEXITSTATUS(status), 3);
            } else {
                CHECK(WIFSTOPPED(status));
                CHECK_EQ(WSTOPSIG(status), SIGTTOU);
                kill(job, SIGKILL);
                status_of(job, 0);
            }
        }
        CHECK(drain(opened.master) == "w");

        // An orphaned background group is told EIO instead of being stopped. Its member checks that
        // itself, and says through a pipe when it has.
        int done[2];
        CHECK_EQ(pipe(done), 0);
        job = fork();
        if (job == 0) {
            pid_t orphan = fork();
            if (orphan == 0) {
                setpgid(0, 0);
                sleep_ms(100);
                char byte;
                CHECK_EQ(read(opened.slave, &byte, 1), -1);
                CHECK_EQ(errno, EIO);
                close(opened.slave); // before the others go on to a pair of their own
                close(opened.master);
                write(done[1], "k", 1);
                _exit(0);
            }
            _exit(0);
        }
        status_of(job, 0);
        close(done[1]);
        char told = 0;
        CHECK_EQ(read(done[0], &told, 1), 1);
        CHECK_EQ(told, 'k');
        close(done[0]);

        // A new window size is told to the foreground group; the same one again is not.
        signal(SIGWINCH, reinterpret_cast<uintptr_t>(count_signal));
        winsize size = {30, 100, 0, 0};
        CHECK_EQ(ioctl(opened.slave, TIOCSWINSZ, long(&size)), 0);
        CHECK_EQ(ioctl(opened.slave, TIOCSWINSZ, long(&size)), 0);
        CHECK_EQ(signals_seen[SIGWINCH], 1);

        // Setting a foreground group of another session is refused.
        CHECK_EQ(ioctl(opened.slave, TIOCSPGRP, long(&foreground)), 0);
        pid_t stranger = 1;
        CHECK_EQ(ioctl(opened.slave, TIOCSPGRP, long(&stranger)), -1);
        CHECK_EQ(errno, EPERM);

        // Giving it up leaves the session without one.
        CHECK_EQ(ioctl(opened.slave, TIOCNOTTY), 0);
        CHECK_EQ(open("/dev/tty", O_RDWR), -1);
        CHECK_EQ(errno, ENXIO);
        CHECK_EQ(ioctl(opened.slave, TIOCNOTTY), -1);
        CHECK_EQ(errno, ENOTTY);
        // And it can be taken back.
        CHECK_EQ(ioctl(opened.slave, TIOCSCTTY, 0), 0);
        CHECK_EQ(ioctl(opened.slave, TIOCGSID, long(&session)), 0);
        CHECK_EQ(session, getpid());
        close_pair(opened);
    });
}

void hang_up()
{
    in_session([] {
        signal(SIGHUP, reinterpret_cast<uintptr_t>(count_signal));
        pair opened = open_pair(0);
        close(opened.master);
        CHECK_EQ(signals_seen[SIGHUP], 1);
        char byte;
        CHECK_EQ(read(opened.slave, &byte, 1), 0);
        CHECK_EQ(write(opened.slave, "x", 1), -1);
        CHECK_EQ(errno, EIO);
        pollfd watched = {opened.slave, POLLIN | POLLOUT | POLLRDNORM, 0};
        CHECK_EQ(poll(&watched, 1, 0), 1);
        CHECK_EQ(watched.revents, short(POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM));
        pid_t group = getpid();
        CHECK_EQ(ioctl(opened.slave, TIOCSPGRP, long(&group)), -1);
        CHECK_EQ(errno, ENOTTY);
        close(opened.slave);
        // The pair is gone, and a fresh one works.
        pair again = open_pair();
        CHECK_EQ(write(again.master, "ok\n", 3), 3);
        CHECK(drain(again.slave) == "ok\n");
        close_pair(again);
    });
}

void pair_rules()
{
    pair opened = open_pair();
    CHECK_EQ(open("/dev/ptyp0", O_RDWR), -1);
    CHECK_EQ(errno, EIO);
    int locked = 1;
    CHECK_EQ(ioctl(opened.master, TIOCSPTLCK, long(&locked)), 0);
    CHECK_EQ(open("/dev/ttyp0", O_RDWR | O_NOCTTY), -1);
    CHECK_EQ(errno, EIO);
    // A refused open leaves the master as it was: its far side is still there.
    CHECK_EQ(write(opened.master, "a\n", 2), 2);
    CHECK(drain(opened.slave) == "a\n");
    locked = 0;
    CHECK_EQ(ioctl(opened.master, TIOCSPTLCK, long(&locked)), 0);
    int second = open("/dev/ttyp0", O_RDWR | O_NOCTTY);
    CHECK_GE(second, 0);
    close(second);
    // The slave of a closed master cannot be opened.
    CHECK_EQ(open("/dev/ttyp1", O_RDWR | O_NOCTTY), -1);
    CHECK_EQ(errno, EIO);
    // Eight bits without parity stay, whatever is asked.
    termios settings = settings_of(opened.slave);
    settings.c_cflag = (settings.c_cflag & ~CSIZE) | CS7 | PARENB;
    CHECK_EQ(ioctl(opened.slave, TCSETS, long(&settings)), 0);
    settings = settings_of(opened.slave);
    CHECK_EQ(settings.c_cflag & (CSIZE | PARENB), CS8);
    close_pair(opened);
}

// What a terminal does where a careless one would lose input or give away more than it should.
void guarded_edges()
{
    // A canonical line stops taking characters at 4095, echoed or not, and still takes its end.
    for (int round = 0; round < 2; round++) {
        NOTE(round ? "long line, no echo" : "long line, echo");
        pair opened = open_pair();
        termios settings = settings_of(opened.slave);
        if (round)
            settings.c_lflag &= ~ECHO;
        CHECK_EQ(ioctl(opened.slave, TCSETS, long(&settings)), 0);
        static char typed[5000];
        memset(typed, 'a', sizeof typed);
        CHECK_EQ(write(opened.master, typed, sizeof typed), ssize_t(sizeof typed));
        CHECK_EQ(write(opened.master, "\n", 1), 1);
        static char line[8192];
        CHECK_EQ(read(opened.slave, line, sizeof line), 4096);
        CHECK_EQ(line[4094], 'a');
        CHECK_EQ(line[4095], '\n');
        close_pair(opened);
    }

    // A canonical read into a bad buffer takes nothing.
    pair opened = open_pair();
    CHECK_EQ(write(opened.master, "line\n", 5), 5);
    CHECK_EQ(read(opened.slave, reinterpret_cast<void*>(16), 10), -1);
    CHECK_EQ(errno, EFAULT);
    char line[16] = {};
    CHECK_EQ(read(opened.slave, line, sizeof line), 5);
    CHECK_EQ(memcmp(line, "line\n", 5), 0);

    // The whole terminal record is for the administrator only.
    static char record[8192];
    CHECK_EQ(ioctl(opened.slave, TIOCTTYGSTRUCT, long(record)), 0);
    pid_t child = fork();
    if (child == 0) {
        CHECK_EQ(setuid(100), 0);
        CHECK_EQ(ioctl(opened.slave, TIOCTTYGSTRUCT, long(record)), -1);
        CHECK_EQ(errno, EPERM);
        CHECK_EQ(ioctl(opened.slave, TIOCSLCKTRMIOS, long(record)), -1);
        CHECK_EQ(errno, EPERM);
        _exit(0);
    }
    int status = -1;
    CHECK_EQ(waitpid(child, &status, 0), child);

    // What the locked record freezes stays, whichever request tries to change it.
    termios locked = {};
    locked.c_lflag = ~0u;
    locked.c_cflag = CLOCAL;
    locked.c_cc[VSUSP] = 1;
    locked.c_cc[VWERASE] = 1;
    CHECK_EQ(ioctl(opened.slave, TIOCSLCKTRMIOS, long(&locked)), 0);
    termios settings = settings_of(opened.slave);
    settings.c_lflag &= ~ECHO;
    CHECK_EQ(ioctl(opened.slave, TCSETS, long(&settings)), 0);
    CHECK(settings_of(opened.slave).c_lflag & ECHO);
    ltchars characters = {1, 2, 3, 4, 5, 6};
    CHECK_EQ(ioctl(opened.slave, TIOCSLTC, long(&characters)), 0);
    settings = settings_of(opened.slave);
    CHECK_EQ(settings.c_cc[VSUSP], 0x1a);
    CHECK_EQ(settings.c_cc[VWERASE], 0x17);
    CHECK_EQ(settings.c_cc[VREPRINT], 3);
    CHECK_EQ(settings.c_cc[VLNEXT], 6);
    int carrier = 1;
    CHECK_EQ(ioctl(opened.slave, TIOCSSOFTCAR, long(&carrier)), 0);
    CHECK_EQ(settings_of(opened.slave).c_cflag & CLOCAL, 0u);
    // The locks outlive the pair: undo them for those that come after.
    locked = {};
    CHECK_EQ(ioctl(opened.slave, TIOCSLCKTRMIOS, long(&locked)), 0);
    close_pair(opened);
}

// The requests that watch and steer a terminal: packet mode, queue sizes, window size, pushed input.
void requests()
{
    pair opened = open_pair();
    int on = 1;
    CHECK_EQ(ioctl(opened.slave, TIOCPKT, long(&on)), -1);
    CHECK_EQ(errno, ENOTTY);
    CHECK_EQ(ioctl(opened.master, TIOCPKT, long(&on)), 0);
    CHECK_EQ(write(opened.slave, "ab", 2), 2);
    CHECK(drain(opened.master) == bytes("\0ab", 3));
    // ^S stops the slave's output: the master hears of it alone, as priority data.
    CHECK_EQ(write(opened.master, "\x13", 1), 1);
    pollfd watched = {opened.master, POLLIN | POLLPRI, 0};
    CHECK_EQ(poll(&watched, 1, 0), 1);
    CHECK(watched.revents & POLLPRI);
    CHECK(drain(opened.master) == bytes("\x04", 1));
    CHECK_EQ(write(opened.master, "\x11", 1), 1);
    CHECK(drain(opened.master) == bytes("\x08", 1));
    on = 0;
    CHECK_EQ(ioctl(opened.master, TIOCPKT, long(&on)), 0);

    // Whole lines count for FIONREAD in canonical mode, and the rest once it is switched off.
    CHECK_EQ(write(opened.master, "ab\nc", 4), 4);
    int queued = -1;
    CHECK_EQ(ioctl(opened.slave, FIONREAD, long(&queued)), 0);
    CHECK_EQ(queued, 3);
    drain(opened.master);
    CHECK(drain(opened.slave) == "ab\n");
    pid_t reader = fork();
    if (reader == 0) {
        char line[16] = {};
        ssize_t n = read(opened.slave, line, sizeof line);
        _exit(n == 1 && line[0] == 'c' ? 0 : 1);
    }
    sleep_ms(100);
    termios settings = settings_of(opened.slave);
    settings.c_lflag &= ~ICANON;
    CHECK_EQ(ioctl(opened.slave, TCSETS, long(&settings)), 0);
    int status = -1;
    wait_for_clean_exit(reader);

    // A window size set on the master is the slave's too.
    winsize size = {24, 80, 0, 0};
    CHECK_EQ(ioctl(opened.master, TIOCSWINSZ, long(&size)), 0);
    winsize back = {};
    CHECK_EQ(ioctl(opened.slave, TIOCGWINSZ, long(&back)), 0);
    CHECK(back == size);

    // Pushing input is for one's own terminal or the administrator.
    char c = 'z';
    CHECK_EQ(ioctl(opened.slave, TIOCSTI, long(&c)), 0);
    CHECK(drain(opened.slave) == "z");
    pid_t child = fork();
    if (child == 0) {
        CHECK_EQ(setuid(100), 0);
        CHECK_EQ(ioctl(opened.slave, TIOCSTI, long(&c)), -1);
        CHECK_EQ(errno, EPERM);
        _exit(0);
    }
    CHECK_EQ(waitpid(child, &status, 0), child);

    // Flushing output on the slave throws away what the master has not read.
    CHECK_EQ(write(opened.slave, "lost", 4), 4);
    CHECK_EQ(ioctl(opened.slave, TCFLSH, TCOFLUSH), 0);
    CHECK(drain(opened.master) == "");
    // A terminal is a stream: no positions.
    char one;
    CHECK_EQ(pread(opened.slave, &one, 1, 0), -1);
    CHECK_EQ(errno, ESPIPE);
    CHECK_EQ(pwrite(opened.slave, "p", 1, 0), -1);
    CHECK_EQ(errno, ESPIPE);
    CHECK_EQ(lseek(opened.slave, 0, SEEK_SET), -1);
    CHECK_EQ(errno, ESPIPE);

    // TCXONC holds the slave's output back until it is let go, and sends the flow characters.
    CHECK_EQ(ioctl(opened.slave, TCXONC, TCOOFF), 0);
    int flags = fcntl(opened.slave, F_GETFL);
    fcntl(opened.slave, F_SETFL, flags | O_NONBLOCK);
    CHECK_EQ(write(opened.slave, "held", 4), -1);
    CHECK_EQ(errno, EAGAIN);
    // ^Q cannot undo what TCXONC did.
    CHECK_EQ(write(opened.master, "\x11", 1), 1);
    CHECK_EQ(write(opened.slave, "held", 4), -1);
    CHECK_EQ(ioctl(opened.slave, TCXONC, TCOON), 0);
    fcntl(opened.slave, F_SETFL, flags);
    CHECK_EQ(write(opened.slave, "free", 4), 4);
    CHECK(drain(opened.master) == "free");
    CHECK_EQ(ioctl(opened.slave, TCXONC, TCIOFF), 0);
    CHECK_EQ(ioctl(opened.slave, TCXONC, TCION), 0);
    CHECK(drain(opened.master) == "\x13\x11");
    CHECK_EQ(ioctl(opened.slave, TCXONC, 7), -1);
    CHECK_EQ(errno, EINVAL);

    // Asynchronous notice: with nobody in the foreground, the one who asked is told of input.
    signal(SIGIO, reinterpret_cast<uintptr_t>(count_signal));
    CHECK_EQ(fcntl(opened.slave, F_SETFL, fcntl(opened.slave, F_GETFL) | FASYNC), 0);
    CHECK_EQ(write(opened.master, "q", 1), 1);
    CHECK_EQ(signals_seen[SIGIO], 1);
    CHECK_EQ(fcntl(opened.slave, F_SETFL, fcntl(opened.slave, F_GETFL) & ~FASYNC), 0);
    drain(opened.slave);

    int discipline = -1;
    CHECK_EQ(ioctl(opened.slave, TIOCGETD, long(&discipline)), 0);
    CHECK_EQ(discipline, N_TTY);
    close_pair(opened);
}

} // namespace

int main(int argc, char** argv, char**)
{
    const char* part = argc > 1 ? argv[1] : "all";
    bool all = strcmp(part, "all") == 0;
    if (all || strcmp(part, "table") == 0) {
        line_discipline_table();
        output_processing();
        pair_rules();
        guarded_edges();
        requests();
    }
    if (all || strcmp(part, "timing") == 0)
        min_and_time();
    if (all || strcmp(part, "jobs") == 0) {
        job_control();
        hang_up();
    }
    checks_done(0);
    for (;;)
        pause();
}
