// The first process: prepares the volumes, runs the one command of /etc/exec or else a shell on the serial
// line, adopts and reaps orphans, and takes the machine down with its volumes clean.
//
// The poweroff and reboot tools ask for a shutdown with SIGUSR1 and SIGUSR2, and the kernel's reboot key
// sends SIGINT, which asks for a restart too. The power switch sends SIGPWR when the kernel itself ends the
// programs and halts: init then starts nothing more and leaves the rest to the kernel. Pid 1 takes no
// default action for any signal, so only these and SIGCHLD have handlers.
//
// The command of /etc/exec takes /exec/input, /exec/output and /exec/error for its standard files where
// they exist, and the serial line for the others.
#include <kavro/abi/if.h>
#include <kavro/abi/in.h>
#include <kavro/abi/mount.h>
#include <kavro/abi/termios.h>
#include <runtime/runtime.h>

namespace {

constexpr const char* serial_line = "/dev/ttyS0";
constexpr const char* command_file = "/etc/exec";
constexpr const char* status_file = "/etc/exec.status";

struct standard_file {
    const char* path;
    int fd;
    unsigned flags;
};
constexpr standard_file command_files[] = {
    {"/exec/input", 0, O_RDONLY},
    {"/exec/output", 1, O_WRONLY | O_TRUNC},
    {"/exec/error", 2, O_WRONLY | O_TRUNC},
};
constexpr const char* shell = "/bin/sh";

constexpr int max_words = 64;  // of the command in /etc/exec
constexpr int max_mounts = 64; // unmounted at shutdown
constexpr long millisecond = 1000 * 1000;
constexpr long serial_drain_poll = 10 * millisecond;
constexpr int serial_drain_polls = 200; // two seconds
constexpr long port_buffer_drain = 20 * millisecond;
constexpr long termination_grace = SHUTDOWN_GRACE_MS * millisecond; // between SIGTERM and SIGKILL
constexpr u32 line_speed = B115200;
// A shell that ends within a second of its start, twice in a row, is started again only after a pause,
// which doubles each time up to the longest.
constexpr clock_t short_life = HZ;                 // clock ticks
constexpr int first_pause = 1, longest_pause = 32; // seconds

char path_variable[] = "PATH=/bin:/sbin";
char home_variable[] = "HOME=/";
char term_variable[] = "TERM=vt100";
char shell_variable[] = "SHELL=/bin/sh";
char* environment[] = {path_variable, home_variable, term_variable, shell_variable, nullptr};

enum class request { none, power_off, restart, kernel_halt };
volatile request asked = request::none;

void on_power_off(int)
{
    asked = request::power_off;
}

void on_restart(int)
{
    asked = request::restart;
}

void on_kernel_halt(int)
{
    asked = request::kernel_halt;
}

void say(const char* text)
{
    eprintf("init: %s\n", text);
}

// The serial line as descriptors 0, 1 and 2. Init keeps no controlling terminal; it opens the line afresh
// after each shell, whose end hung up the files opened before.
void open_serial_line()
{
    int fd = open(serial_line, O_RDWR | O_NOCTTY);
    if (fd < 0)
        fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return;
    for (int standard = 0; standard < 3; standard++) {
        if (fd != standard)
            dup2(fd, standard);
    }
    if (fd > 2)
        close(fd);
}

// The speed that a user's terminal expects, rather than the port's first 9600.
void set_line_speed()
{
    termios settings;
    if (ioctl(0, TCGETS, reinterpret_cast<long>(&settings)) < 0)
        return;
    settings.c_cflag = (settings.c_cflag & ~CBAUD) | line_speed;
    if (ioctl(0, TCSETSW, reinterpret_cast<long>(&settings)) < 0)
        eprintf("init: cannot set the speed of %s: %s\n", serial_line, strerror(errno));
}

bool is_directory(const char* path)
{
    stat_record found;
    return stat(path, &found) == 0 && S_ISDIR(found.st_mode);
}

void prepare_volumes()
{
    if (mount("/dev/root", "/", "ext2", MS_MGC_VAL | MS_REMOUNT, nullptr) < 0)
        eprintf("init: cannot make the root volume writable: %s\n", strerror(errno));
    // A kernel without the process file system says so with ENODEV, which is no error here.
    if (is_directory("/proc") && mount("proc", "/proc", "proc", MS_MGC_VAL, nullptr) < 0 && errno != ENODEV)
        eprintf("init: cannot mount /proc: %s\n", strerror(errno));
    if (!is_directory("/tmp"))
        mkdir("/tmp", S_ISVTX | S_IRWXUGO);
    chmod("/tmp", S_ISVTX | S_IRWXUGO);
}

// The loopback device, up with its address. A kernel without IPv4 refuses the socket, which is no error.
void bring_up_loopback()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return;
    ifreq address = {};
    memcpy(address.ifr_name, "lo", 3);
    auto& inet = reinterpret_cast<sockaddr_in&>(address.ifr_addr);
    inet = sockaddr_in{.sin_addr = INADDR_LOOPBACK};
    ifreq flags = {};
    memcpy(flags.ifr_name, "lo", 3);
    bool up = ioctl(fd, SIOCSIFADDR, reinterpret_cast<long>(&address)) >= 0 &&
              ioctl(fd, SIOCGIFFLAGS, reinterpret_cast<long>(&flags)) >= 0;
    if (up) {
        flags.ifr_flags |= IFF_UP;
        up = ioctl(fd, SIOCSIFFLAGS, reinterpret_cast<long>(&flags)) >= 0;
    }
    if (!up)
        eprintf("init: cannot bring lo up: %s\n", strerror(errno));
    close(fd);
}

// Reaps every child that has ended; returns the status of `wanted` if it was among them.
bool reap(pid_t wanted, int& status, bool block)
{
    for (;;) {
        int got;
        pid_t pid = wait4(-1, &got, block ? 0 : WNOHANG, nullptr);
        if (pid <= 0)
            return false;
        if (pid == wanted) {
            status = got;
            return true;
        }
    }
}

// Whether the child's execve took: the child writes its error to a pipe that closes on a successful
// execve, so the parent reads nothing then.
bool program_ran(int reader)
{
    int error;
    ssize_t got;
    while ((got = read(reader, &error, sizeof error)) < 0 && errno == EINTR)
        ;
    close(reader);
    return got <= 0;
}

// The command's files that the board has laid out, in place of the serial line.
void open_command_files()
{
    for (const standard_file& each : command_files) {
        int fd = open(each.path, each.flags);
        if (fd < 0) {
            if (errno != ENOENT)
                eprintf("init: cannot open %s: %s\n", each.path, strerror(errno));
            continue;
        }
        if (fd != each.fd) {
            dup2(fd, each.fd);
            close(fd);
        }
    }
}

enum class standard_files { own_terminal, command_files };

// A child in a session of its own. With its own terminal it opens the serial line afresh, which becomes its
// controlling terminal, for its standard descriptors. `ran` tells whether its program could be run.
pid_t start(char* const words[], standard_files files, bool& ran)
{
    int report[2] = {-1, -1};
    if (pipe(report) == 0)
        fcntl(report[1], F_SETFD, FD_CLOEXEC);
    pid_t child = fork();
    if (child != 0) {
        close(report[1]);
        ran = child < 0 || report[0] < 0 || program_ran(report[0]);
        return child;
    }
    close(report[0]);
    signal_set none;
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGUSR1, SIG_DFL);
    signal(SIGUSR2, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPWR, SIG_DFL);
    setsid();
    if (files == standard_files::own_terminal) {
        open_serial_line();
        ioctl(0, TIOCSCTTY, 0);
    } else if (files == standard_files::command_files) {
        open_command_files();
    }
    execve(words[0], words, environment);
    int error = errno;
    eprintf("init: cannot run %s: %s\n", words[0], strerror(error));
    write(report[1], &error, sizeof error);
    // As the session's leader its end hangs up the line, which would drop what is still queued there.
    tcdrain(2);
    _exit(status_not_found);
}

// The words of /etc/exec, each ended by a NUL, into a vector in `store`.
bool read_command(char* store, size_t size, char** words, int max_words)
{
    int fd = open(command_file, O_RDONLY);
    if (fd < 0)
        return false;
    ssize_t length = read(fd, store, size - 1);
    close(fd);
    if (length <= 0)
        return false;
    store[length] = 0;
    int count = 0;
    for (char* word = store; word < store + length && count < max_words - 1; word += strlen(word) + 1)
        words[count++] = word;
    words[count] = nullptr;
    return count > 0;
}

// Written over what the file held, without truncating it first: a status file laid out before the run keeps
// its block, so a command that fills the volume still has its status written. A command that left the root
// read-only has it made writable again for this.
void write_status(int number)
{
    int fd = open(status_file, O_WRONLY | O_CREAT, 0644);
    if (fd < 0 && errno == EROFS && mount("/dev/root", "/", "ext2", MS_MGC_VAL | MS_REMOUNT, nullptr) == 0)
        fd = open(status_file, O_WRONLY | O_CREAT, 0644);
    if (fd < 0) {
        eprintf("init: cannot write %s: %s\n", status_file, strerror(errno));
        return;
    }
    char text[int_text_size + 1];
    int length = snprintf(text, sizeof text, "%d\n", number);
    if (write_all(fd, text, size_t(length)) < 0 || ftruncate(fd, length) < 0 || fsync(fd) < 0)
        eprintf("init: cannot write %s: %s\n", status_file, strerror(errno));
    close(fd);
}

// Once the kernel has begun to halt, it ends the programs and writes the volumes back itself.
[[noreturn]] void wait_for_the_halt()
{
    for (;;)
        pause();
}

// The volumes other than the root, from the last mounted to the first.
void unmount_all()
{
    static char text[4096];
    if (read_small_file("/proc/mounts", text, sizeof text) <= 0)
        return;
    char* targets[max_mounts];
    int count = 0;
    for (char* line = text; *line && count < max_mounts;) {
        char* end = strchr(line, '\n');
        if (end)
            *end = 0;
        char* target = strchr(line, ' ');
        if (target) {
            target++;
            char* after = strchr(target, ' ');
            if (after)
                *after = 0;
            if (strcmp(target, "/") != 0)
                targets[count++] = target;
        }
        if (!end)
            break;
        line = end + 1;
    }
    while (count--) {
        if (umount(targets[count]) < 0)
            eprintf("init: cannot unmount %s: %s\n", targets[count], strerror(errno));
    }
}

// What is still queued for the serial line goes out, for at most two seconds. A hang-up would drop it, so
// this comes before the session leaders end.
void drain_serial_line()
{
    tcdrain(1);
    for (int waited = 0; waited < serial_drain_polls; waited++) {
        int queued = 0;
        if (ioctl(1, TIOCOUTQ, reinterpret_cast<long>(&queued)) < 0 || queued == 0)
            break;
        timespec tick{0, serial_drain_poll};
        nanosleep(&tick, nullptr);
    }
    // The last bytes leave the port's own buffer.
    timespec moment{0, port_buffer_drain};
    nanosleep(&moment, nullptr);
}

[[noreturn]] void shut_down(request how)
{
    // From here on no signal may cut a wait short: the children's ends would, at once.
    signal_set everything = ~signal_set{};
    sigprocmask(SIG_BLOCK, &everything, nullptr);
    // The shell's end hangs up the line, which drops what it still holds: that goes out first, and the line
    // is opened again for what init says afterwards.
    drain_serial_line();
    kill(-1, SIGTERM);
    timespec grace{0, termination_grace};
    nanosleep(&grace, nullptr);
    kill(-1, SIGKILL);
    int ignored;
    while (wait4(-1, &ignored, 0, nullptr) > 0)
        ;
    open_serial_line();
    sync();
    unmount_all();
    if (mount("/dev/root", "/", "ext2", MS_MGC_VAL | MS_REMOUNT | MS_RDONLY, nullptr) < 0)
        eprintf("init: cannot make the root volume read-only: %s\n", strerror(errno));
    sync();
    drain_serial_line();
    reboot(REBOOT_GUARD, REBOOT_COMPANION_1, how == request::restart ? REBOOT_RESTART : REBOOT_POWER_OFF,
           nullptr);
    say("the machine did not go down");
    for (;;)
        pause();
}

[[noreturn]] void run_command(char** words)
{
    bool ran;
    pid_t child = start(words, standard_files::command_files, ran);
    int status = 0;
    if (child < 0) {
        eprintf("init: cannot start %s: %s\n", words[0], strerror(errno));
        status = exited_status(status_not_found);
    } else {
        while (!reap(child, status, true))
            ;
    }
    if (asked == request::kernel_halt)
        wait_for_the_halt();
    write_status(command_status(status));
    shut_down(asked == request::restart ? request::restart : request::power_off);
}

clock_t ticks_since_boot()
{
    tms spent;
    return times(&spent);
}

// Waits `seconds` before the next shell, unless a shutdown is asked for first.
void pause_before_restart(int seconds, bool ran)
{
    eprintf("init: %s %s; starting it again in %d s\n", shell, ran ? "ended at once" : "cannot run", seconds);
    timespec left{seconds, 0};
    while (asked == request::none && nanosleep(&left, &left) < 0 && errno == EINTR)
        ;
}

[[noreturn]] void run_shells()
{
    char shell_path[] = "/bin/sh";
    char* words[] = {shell_path, nullptr};
    signal_set child_ended = signal_set::of(SIGCHLD);
    int pause = 0;
    bool ended_at_once = false;
    for (;;) {
        if (asked == request::kernel_halt)
            wait_for_the_halt();
        if (asked != request::none)
            shut_down(asked);
        clock_t started = ticks_since_boot();
        bool ran;
        pid_t child = start(words, standard_files::own_terminal, ran);
        if (child < 0) {
            eprintf("init: cannot start %s: %s\n", shell, strerror(errno));
            timespec later{1, 0};
            nanosleep(&later, nullptr);
            continue;
        }
        // Signals are blocked outside the wait, so a request is never missed between the test and the sleep.
        sigprocmask(SIG_BLOCK, &child_ended, nullptr);
        int status;
        for (;;) {
            if (asked == request::kernel_halt)
                wait_for_the_halt();
            if (asked != request::none)
                shut_down(asked);
            if (reap(child, status, false))
                break;
            signal_set none;
            sigsuspend(&none);
        }
        sigprocmask(SIG_UNBLOCK, &child_ended, nullptr);
        open_serial_line();
        bool short_lived = ticks_since_boot() - started < short_life;
        pause = short_lived && ended_at_once ? (pause ? min(2 * pause, longest_pause) : first_pause) : 0;
        if (pause)
            pause_before_restart(pause, ran);
        ended_at_once = short_lived;
    }
}

void on_child(int) {}

} // namespace

int main(int, char**, char**)
{
    // A second init would take the serial line and run the command again, and its own children after it.
    if (getpid() != 1) {
        eprintf("usage: init, as the first process that the kernel starts; it takes no arguments\n");
        return 2;
    }
    open_serial_line();
    set_line_speed();
    signal(SIGUSR1, reinterpret_cast<uintptr_t>(on_power_off));
    signal(SIGUSR2, reinterpret_cast<uintptr_t>(on_restart));
    signal(SIGINT, reinterpret_cast<uintptr_t>(on_restart));
    signal(SIGCHLD, reinterpret_cast<uintptr_t>(on_child));
    signal(SIGPWR, reinterpret_cast<uintptr_t>(on_kernel_halt));
    prepare_volumes();
    bring_up_loopback();
    static char command[4096];
    char* words[max_words];
    if (read_command(command, sizeof command, words, max_words))
        run_command(words);
    run_shells();
}
