// A child whose ids, signals, mappings and descriptors are known: its texts and links agree with what it
// did, while it runs, is stopped, is a zombie and once it is reaped. Then who may reach "mem", the links
// and kcore.
#include <kavro/abi/capability.h>
#include <kavro/abi/errno.h>
#include <kavro/abi/mman.h>
#include <kavro/abi/ptrace.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/whole_file.h>

namespace {

// Forks a child that puts itself into a fixed state, waits for one byte over a pipe as the sign
// that the state is complete, and compares the child's /proc entries with literal expectations.
// The main path follows the child from running through traced and stopped to zombie and reaped, so
// each step relies on what the step before left behind. Tasks that exec or give up privileges are
// forked separately, since the parent could not undo either. The program is also its own exec
// target: with the argument "after-exec" it only examines an inherited descriptor.
constexpr uintptr_t mapping_address = 0x50000000;
// Three pages, so the mapping ends at 0x50000000 + 0x3000 = 0x50003000. The line expected from
// "maps" is a literal and has to change along with these constants.
constexpr size_t mapping_size = 3 * 4096;
constexpr int null_descriptor = 7;

char text[8192];

// The result points into the one shared buffer and holds only until the next call, so a caller
// finishes with one text before it reads another.
const char* read_text(const char* path)
{
    read_whole(path, text);
    return text;
}

// The path lives in a static buffer that the next call overwrites. An empty entry names the
// directory itself, such as "/proc/12/" for pid 12.
const char* child_path(pid_t child, const char* entry)
{
    static char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", child, entry);
    return path;
}

// Accepts a match only at the start of a line, and looks only at the first occurrence. The
// comparison with the start of the text comes first, because found[-1] would otherwise lie before
// the buffer. A newline at the end of the pattern pins the end of the line too.
bool has_line(const char* all, const char* line)
{
    const char* found = strstr(all, line);
    return found && (found == all || found[-1] == '\n');
}

void on_hangup(int) {}

// The child: known ids, signals, a mapping and descriptors; then it waits to be looked at.
[[noreturn]] void child_body(int ready, int pipe_end)
{
    (void)pipe_end;
    // Groups and group ids are changed while the task is still privileged; once setresuid has left
    // it with effective id 12, these calls would be refused.
    gid_t groups[] = {20, 30};
    setgroups(2, groups);
    setresgid(5, 6, 7);
    signal_set blocked = signal_set::of(SIGUSR1);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    signal_action ignore{.sa_handler = SIG_IGN};
    sigaction(SIGUSR2, &ignore, nullptr);
    signal_action catching{.sa_handler = reinterpret_cast<uintptr_t>(on_hangup)};
    sigaction(SIGHUP, &catching, nullptr);
    void* mapped = mmap(reinterpret_cast<void*>(mapping_address), mapping_size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    CHECK_EQ(mapped, reinterpret_cast<void*>(mapping_address));
    dup2(open("/dev/null", O_RDWR), null_descriptor);
    chdir("/tmp");
    setresuid(11, 12, 13);
    char byte = 'r';
    // The parent blocks until this byte arrives. It is sent after the last change, or the parent
    // could compare a state that is only half made.
    write(ready, &byte, 1);
    // pause() returns when a signal handler has run, so the loop keeps the child there until it is
    // killed.
    for (;;)
        pause();
}

void texts_agree_while_running(pid_t child, int pipe_end)
{
    const char* status = read_text(child_path(child, "status"));
    CHECK(has_line(status, "State:\tS (sleeping)\n"));
    char line[64];
    snprintf(line, sizeof line, "PPid:\t%d\n", getpid());
    CHECK(has_line(status, line));
    CHECK(has_line(status, "TracerPid:\t0\n"));
    // The order is real, effective, saved and filesystem id. The last follows the effective one,
    // so setresuid(11, 12, 13) gives 12 in the fourth place, and the group line ends in 6
    // likewise.
    CHECK(has_line(status, "Uid:\t11\t12\t13\t12\n"));
    CHECK(has_line(status, "Gid:\t5\t6\t7\t6\n"));
    CHECK(has_line(status, "Groups:\t20 30 \n"));
    // Each mask is 128 bits in hex, with signal n at bit n - 1. On MIPS SIGUSR1 is 16 and gives
    // 0x8000, SIGUSR2 is 17 and gives 0x10000, and SIGHUP is 1 and gives 1.
    CHECK(has_line(status, "SigBlk:\t00000000000000000000000000008000\n"));
    CHECK(has_line(status, "SigIgn:\t00000000000000000000000000010000\n"));
    CHECK(has_line(status, "SigCgt:\t00000000000000000000000000000001\n"));
    CHECK(strstr(status, "VmSize:") != nullptr);

    const char* stat = read_text(child_path(child, "stat"));
    snprintf(line, sizeof line, "%d (guest) S %d ", child, getpid());
    // Equality with the start of the text makes this a test for a prefix, not for a match
    // anywhere.
    CHECK(strstr(stat, line) == stat);
    CHECK(has_line(read_text(child_path(child, "maps")), "50000000-50003000 rw-p 00000000 00:00 0\n"));

    char link[128];
    // readlink puts no terminating zero after the target, so the length is checked first and then
    // exactly that many bytes are compared.
    int length = readlink(child_path(child, "fd/7"), link, sizeof link);
    CHECK_EQ(length, 9);
    CHECK(!memcmp(link, "/dev/null", 9));
    length = readlink(child_path(child, "cwd"), link, sizeof link);
    CHECK_EQ(length, 4);
    CHECK(!memcmp(link, "/tmp", 4));
    length = readlink(child_path(child, "exe"), link, sizeof link);
    CHECK_EQ(length, 11);
    CHECK(!memcmp(link, "/exec/guest", 11));
    // A buffer that is too small is no error: the target is cut to its size, and the size is
    // returned.
    CHECK_EQ(readlink(child_path(child, "exe"), link, 3), 3);
    CHECK(!memcmp(link, "/ex", 3));

    // The child inherited this pipe under the same descriptor number, so the inode number that
    // fstat gives here must also appear in the child's link.
    stat_record pipe_status;
    fstat(pipe_end, &pipe_status);
    char expected[32];
    snprintf(expected, sizeof expected, "pipe:[%u]", static_cast<unsigned>(pipe_status.st_ino));
    snprintf(line, sizeof line, "fd/%d", pipe_end);
    length = readlink(child_path(child, line), link, sizeof link);
    CHECK_EQ(length, static_cast<int>(strlen(expected)));
    CHECK(!memcmp(link, expected, strlen(expected)));

    // Another task's maps come one line a read; one's own, all at once, and a read resumes mid-line.
    int maps = open(child_path(child, "maps"), O_RDONLY);
    char lines[2048];
    ssize_t got = read(maps, lines, sizeof lines);
    CHECK_GT(got, 0);
    // One newline, and that as the last byte, proves that the read returned a single whole line
    // although the buffer had room for more.
    CHECK_EQ(lines[got - 1], '\n');
    CHECK(memchr(lines, '\n', got - 1) == nullptr);
    close(maps);
    maps = open("/proc/self/maps", O_RDONLY);
    got = read(maps, lines, sizeof lines);
    close(maps);
    int newlines = 0;
    for (ssize_t i = 0; i < got; i++)
        newlines += lines[i] == '\n';
    CHECK_GT(newlines, 2);
    // Opened anew to start from position 0. Ten bytes and then the rest must join up to exactly
    // what the single read returned.
    maps = open("/proc/self/maps", O_RDONLY);
    char start[10], rest[2048];
    CHECK_EQ(read(maps, start, sizeof start), static_cast<ssize_t>(sizeof start));
    ssize_t more = read(maps, rest, sizeof rest);
    close(maps);
    CHECK_EQ(more, got - static_cast<ssize_t>(sizeof start));
    CHECK(!memcmp(start, lines, sizeof start) && !memcmp(rest, lines + sizeof start, more));

    // The links lead where they say, for the walk of a path too.
    CHECK_EQ(access(child_path(child, "cwd/../exec/guest"), X_OK), 0);
    CHECK_EQ(access(child_path(child, "root/etc/exec"), R_OK), 0);
    int null = open(child_path(child, "fd/7"), O_WRONLY);
    CHECK_GE(null, 0);
    CHECK_EQ(write(null, "x", 1), 1);
    close(null);

    CHECK_EQ(access(child_path(child, "fd/8"), F_OK), -1);
    CHECK_EQ(errno, ENOENT);
    // The arguments are separated by zero bytes, so strcmp compares only the first of them.
    const char* cmdline = read_text(child_path(child, "cmdline"));
    CHECK(!strcmp(cmdline, "/exec/guest"));

    // The listing of the directory, in its fixed order.
    int fd = open(child_path(child, ""), O_RDONLY);
    alignas(8) char buffer[1024];
    int listed = getdents(fd, reinterpret_cast<dirent_record*>(buffer), sizeof buffer);
    close(fd);
    const char* const order[] = {".",     "..",   "fd",  "environ", "status", "cmdline", "stat",
                                 "statm", "maps", "mem", "cwd",     "root",   "exe"};
    int index = 0;
    // Records vary in length, so d_reclen leads to the next one. The bound of 13 keeps the index
    // inside the table of names.
    for (int at = 0; at < listed && index < 13; index++) {
        auto* entry = reinterpret_cast<dirent_record*>(buffer + at);
        CHECK(!strcmp(entry->d_name, order[index]));
        at += entry->d_reclen;
    }
    CHECK_EQ(index, 13);
}

// Own memory, another process's, and a descriptor that outlives an exec of the task that opened it.
void memory_access(pid_t child)
{
    // volatile, because the value changes through the descriptor, where the compiler cannot see
    // it; otherwise the check for 4321 could be folded to the initial 1234.
    static volatile int variable = 1234;
    int fd = open("/proc/self/mem", O_RDWR);
    CHECK_GE(fd, 0);
    int value = 0;
    CHECK_EQ(pread(fd, &value, sizeof value, reinterpret_cast<uintptr_t>(&variable)), 4);
    CHECK_EQ(value, 1234);
    value = 4321;
    CHECK_EQ(pwrite(fd, &value, sizeof value, reinterpret_cast<uintptr_t>(&variable)), 4);
    CHECK_EQ(variable, 4321);
    CHECK_EQ(pread(fd, reinterpret_cast<void*>(16), 4, reinterpret_cast<uintptr_t>(&variable)), -1);
    CHECK_EQ(errno, EFAULT);
    close(fd);

    // Another untraced process's memory is out of reach, and so is a traced one that runs.
    fd = open(child_path(child, "mem"), O_RDONLY);
    CHECK_GE(fd, 0);
    // The open succeeded, so it is the read that is refused: access is decided anew at each read,
    // as the same descriptor shows below when it works during the trace and fails after it.
    CHECK_EQ(pread(fd, &value, 4, mapping_address), -1);
    CHECK_EQ(errno, ESRCH);
    CHECK_EQ(ptrace(PTRACE_ATTACH, child, 0, 0), 0);
    int status = 0;
    // Attaching stops the child only after a delay; its memory becomes readable once the stop has
    // been reported here.
    CHECK_EQ(waitpid(child, &status, WUNTRACED), child);
    CHECK(has_line(read_text(child_path(child, "status")), "State:\tT (stopped)\n"));
    // The tracer is its parent too, which the text does not name twice.
    CHECK(has_line(read_text(child_path(child, "status")), "TracerPid:\t0\n"));
    // The page was never written and reads as 0, so starting from -1 proves that the read really
    // delivered the bytes.
    value = -1;
    CHECK_EQ(pread(fd, &value, 4, mapping_address), 4);
    CHECK_EQ(value, 0);
    CHECK_EQ(ptrace(PTRACE_DETACH, child, 0, 0), 0);
    CHECK_EQ(pread(fd, &value, 4, mapping_address), -1);
    CHECK_EQ(errno, ESRCH);
    close(fd);
}

void mem_after_exec(const char* self)
{
    pid_t child = fork();
    if (child == 0) {
        int fd = open("/proc/self/mem", O_RDONLY);
        // A fixed number lets the new program find the descriptor without being told which one it
        // is.
        dup2(fd, 9);
        char* argv[] = {const_cast<char*>(self), const_cast<char*>("after-exec"), nullptr};
        char* envp[] = {nullptr};
        execve(self, argv, envp);
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A failed exec ends in _exit(127) and gives a status other than 0, so this also proves that
    // the new program ran.
    CHECK_EQ(status, 0);
}

// Run in the program that a descriptor of "mem" was carried into.
int after_exec()
{
    static int variable = 5;
    int value = 0;
    // The old descriptor stays with the address space it was opened for, which the exec replaced.
    // A fresh open of the same path reaches the new one.
    CHECK_EQ(pread(9, &value, 4, reinterpret_cast<uintptr_t>(&variable)), -1);
    CHECK_EQ(errno, ESRCH);
    int fresh = open("/proc/self/mem", O_RDONLY);
    CHECK_EQ(pread(fresh, &value, 4, reinterpret_cast<uintptr_t>(&variable)), 4);
    CHECK_EQ(value, 5);
    return 0;
}

// Who may reach what: each row is tried in a child of its own, with the identity that the row names.
enum class who { root_without_raw_io, plain_user };
enum class how { open_read, open_write, read_link };

struct access_row {
    who caller;
    how way;
    const char* path;
    int error; // 0: allowed
};

const access_row access_table[] = {
    {who::root_without_raw_io, how::open_read, "/proc/kcore", EPERM},
    {who::root_without_raw_io, how::open_read, "/proc/1/mem", 0},
    {who::plain_user, how::open_read, "/proc/kcore", EACCES},
    {who::plain_user, how::open_read, "/proc/1/mem", EACCES},
    // Having changed its ids it may no longer dump core, so even its own memory is root's.
    {who::plain_user, how::open_write, "/proc/self/mem", EACCES},
    {who::plain_user, how::open_read, "/proc/1/fd", EACCES},
    {who::plain_user, how::read_link, "/proc/1/fd/0", EACCES},
    {who::plain_user, how::open_read, "/proc/1/environ", EACCES},
    {who::plain_user, how::open_read, "/proc/1/status", 0},
    {who::plain_user, how::read_link, "/proc/1/exe", 0},
    {who::plain_user, how::read_link, "/proc/1/cwd", 0},
    {who::plain_user, how::read_link, "/proc/self/exe", 0},
};

void become(who caller)
{
    if (caller == who::plain_user) {
        // All three ids change, so no saved id is left through which the child could become root
        // again.
        setresuid(1000, 1000, 1000);
        return;
    }
    capability_header header{CAPABILITY_VERSION, 0};
    capability_data sets{};
    capget(&header, &sets);
    // Bit 17 is the raw I/O capability. The sets are fetched first so that only this bit is taken
    // away and root keeps the rest.
    sets.effective &= ~(1u << 17);
    CHECK_EQ(capset(&header, &sets), 0);
}

// Returns 0 or the errno of the one attempt, in the form the table's error column uses. For a link
// only success counts, not its target.
int try_access(const access_row& row)
{
    if (row.way == how::read_link) {
        char link[64];
        return readlink(row.path, link, sizeof link) >= 0 ? 0 : errno;
    }
    int fd = open(row.path, row.way == how::open_read ? O_RDONLY : O_WRONLY);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

void access_rules()
{
    for (const access_row& row : access_table) {
        pid_t child = fork();
        if (child == 0) {
            become(row.caller);
            int error = try_access(row);
            // The note names the path and the error, since the comparison that follows does not
            // tell which row it belongs to.
            if (error != row.error)
                NOTE(row.path, error);
            CHECK_EQ(error, row.error);
            _exit(0);
        }
        // The exit status is not needed, as the child makes the check itself; waiting keeps the
        // rows from running side by side.
        waitpid(child, nullptr, 0);
    }
}

void kcore_header()
{
    int fd = open("/proc/kcore", O_RDONLY);
    CHECK_GE(fd, 0);
    stat_record status;
    fstat(fd, &status);
    NOTE("kcore size", status.st_size);
    u8 header[52];
    CHECK_EQ(read(fd, header, sizeof header), 52);
    // The ELF magic, then 32-bit class, little-endian data and version 1.
    CHECK(!memcmp(header, "\177ELF\1\1\1", 7));
    u16 type, machine, count;
    memcpy(&type, header + 16, 2);
    memcpy(&machine, header + 18, 2);
    memcpy(&count, header + 44, 2);
    // In ELF terms type 4 is a core file and machine 8 is MIPS. Offset 44 holds the number of
    // program headers.
    CHECK_EQ(type, 4);
    CHECK_EQ(machine, 8);
    CHECK_GE(count, 2);
    // The second program header: RAM from 0x80000000, at the end of the header area.
    u32 load[8];
    // The ELF header takes 52 bytes and each program header 32, so the second starts at 84. Word 0
    // is the type, 1 the file offset and 2 the virtual address.
    CHECK_EQ(pread(fd, load, sizeof load, 52 + 32), 32);
    CHECK_EQ(load[0], 1u);
    CHECK_EQ(load[2], 0x80000000u);
    CHECK_EQ(load[1] % 4096, 0u);
    CHECK_EQ(read(fd, reinterpret_cast<void*>(16), 8), -1);
    CHECK_EQ(errno, EFAULT);
    close(fd);
}

} // namespace

int main(int argc, char** argv, char**)
{
    if (argc > 1 && !strcmp(argv[1], "after-exec")) {
        after_exec();
        return 0;
    }
    int ready[2], spare[2];
    pipe(ready);
    // Nothing is sent through this pipe; it exists so that the child holds a pipe descriptor whose
    // link can be checked.
    pipe(spare);
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        child_body(ready[1], spare[0]);
    }
    // With the parent's write end closed, a child that dies early makes the read return 0 instead
    // of blocking forever.
    close(ready[1]);
    char byte;
    CHECK_EQ(read(ready[0], &byte, 1), 1);
    texts_agree_while_running(child, spare[0]);
    memory_access(child);

    // Stopped, then a zombie, then gone.
    kill(child, SIGSTOP);
    int status = 0;
    CHECK_EQ(waitpid(child, &status, WUNTRACED), child);
    CHECK(has_line(read_text(child_path(child, "status")), "State:\tT (stopped)\n"));
    // Both are opened while the process still exists, to see later how a descriptor behaves that
    // outlives its process.
    int held_status = open(child_path(child, "status"), O_RDONLY);
    int held_directory = open(child_path(child, ""), O_RDONLY);
    kill(child, SIGKILL);
    // The kill takes effect only when the child runs, so its state is polled for up to 100 turns.
    // Waiting with waitpid would reap it and the zombie would never be seen.
    for (int tries = 0;
         tries < 100 && !has_line(read_text(child_path(child, "status")), "State:\tZ (zombie)\n"); tries++)
        sched_yield();
    CHECK(has_line(read_text(child_path(child, "status")), "State:\tZ (zombie)\n"));
    // A zombie has already given up its address space, where the arguments were kept, so the text
    // is empty.
    CHECK(!strcmp(read_text(child_path(child, "cmdline")), ""));
    CHECK_EQ(waitpid(child, &status, 0), child);
    char byte_read;
    // After the reaping an open text fails with EIO, while the open directory and a new lookup
    // both report ENOENT.
    CHECK_EQ(read(held_status, &byte_read, 1), -1);
    CHECK_EQ(errno, EIO);
    alignas(8) char buffer[256];
    CHECK_EQ(getdents(held_directory, reinterpret_cast<dirent_record*>(buffer), sizeof buffer), -1);
    CHECK_EQ(errno, ENOENT);
    CHECK_EQ(access(child_path(child, "status"), F_OK), -1);
    CHECK_EQ(errno, ENOENT);
    close(held_status);
    close(held_directory);

    mem_after_exec(argv[0]);
    access_rules();
    kcore_header();
    checks_done();
    return 0;
}
