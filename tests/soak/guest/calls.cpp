// Strangers' calls: unprivileged processes make calls of every number, with descriptors of every kind and
// hostile pointers, lengths and flags, while the superuser watches over them.
//
// Each worker is a process of its own session that has dropped to a stranger's user and group, so that
// nothing it may do can end the campaign: the calls that could (reboot, killing init, swapoff of the root,
// unmounting it) are refused to it, and so are tried like any other. Two things are held back, both about
// the worker's own memory rather than the kernel: a clone never shares the address space, since two
// threads on one stack would overwrite each other's frames, and the child of a fork leaves at once. The
// superuser kills a worker that has not finished in its time, and a worker that outlives SIGKILL is a fault.
//
// Before each call a worker writes the call to a page that it shares with the superuser, so that the
// failure report can name the call that hung. Around the campaign the superuser notes what the kernel
// holds, and the scenario compares.
#include "campaign.h"

#include <kavro/abi/in.h>
#include <kavro/abi/sched.h>
#include <kavro/abi/socket.h>

namespace {

u32 any_number(soak::generator& random);

constexpr uid_t stranger = 100;
constexpr gid_t strangers = 100;
constexpr u32 page_size = 4096;
long calls_per_worker = 400;
constexpr long max_workers = 8;
constexpr long worker_seconds = 4;  // a worker that has not ended by then is killed
constexpr long killed_seconds = 20; // and one that has not ended this long after SIGKILL is stuck
constexpr const char* work_folder = "/tmp/soak";
constexpr const char* trace_file = "/tmp/.soak-trace";

// What a worker is doing, in the page it shares with the superuser.
struct trace {
    u32 calls;
    u32 number;
    long arguments[6];
};
static_assert(sizeof(trace) * max_workers <= page_size);

trace* traces;

// The workers' memory: an arena of two pages with an unmapped page above it, so that a buffer may end
// just short of a hole.
char* arena;
constexpr u32 arena_size = 2 * page_size;

// Structured records at fixed places of the arena, renewed now and then.
constexpr u32 iovec_place = 0, inet_place = 128, local_place = 192, time_place = 320, text_place = 384;
constexpr u32 record_places[] = {iovec_place, inet_place, local_place, time_place, text_place};

char long_name[300];
char too_long_path[5000];

const char* const paths[] = {
    "/tmp/soak/file",
    "/tmp/soak/dir",
    "/tmp/soak/dir/inner",
    "/tmp/soak/fifo",
    "/tmp/soak/link",
    "/tmp/soak/loop",
    "/tmp/soak/new",
    "/tmp/soak/sock",
    "/tmp/soak/scratch/a",
    "/tmp/soak/scratch/b/c",
    "/tmp/soak/script",
    "/tmp/soak/../soak/./file",
    "/proc/self/stat",
    "/proc/self/maps",
    "/proc/self/fd/3",
    "/proc/1/status",
    "/proc/meminfo",
    "/proc/kcore",
    "/tmp/soak/dev/null",
    "/tmp/soak/dev/zero",
    "/tmp/soak/dev/full",
    "/tmp/soak/dev/urandom",
    "/tmp/soak/dev/mem",
    "/tmp/soak/dev/hdc",
    "/tmp/soak/dev/ttyp2",
    "/tmp/soak/dev/rtc",
    "/",
    "/tmp",
    ".",
    "..",
    "",
    "a",
    long_name,
    too_long_path,
};

// What each worker opens, after it has become a stranger.
struct opening {
    const char* path;
    unsigned flags;
};
constexpr opening openings[] = {
    {"/tmp/soak/file", O_RDWR},
    {"/tmp/soak/dir", O_RDONLY},
    {"/", O_RDONLY},
    {"/tmp/soak/fifo", O_RDWR | O_NONBLOCK},
    {"/proc/meminfo", O_RDONLY},
    {"/proc/self/stat", O_RDONLY},
    {"/proc/self/mem", O_RDWR},
    {"/proc", O_RDONLY},
    {"/tmp/soak/dev/null", O_RDWR},
    {"/tmp/soak/dev/zero", O_RDWR},
    {"/tmp/soak/dev/full", O_RDWR},
    {"/tmp/soak/dev/urandom", O_RDWR},
    {"/tmp/soak/dev/rtc", O_RDONLY},
    {"/tmp/soak/dev/fb0", O_RDWR},
    {"/tmp/soak/dev/dsp", O_WRONLY | O_NONBLOCK},
    {"/tmp/soak/dev/mixer", O_RDWR},
    {"/tmp/soak/dev/tpanel", O_RDONLY | O_NONBLOCK},
    {"/tmp/soak/dev/buttons", O_RDONLY | O_NONBLOCK},
    {"/tmp/soak/dev/tty3", O_RDWR | O_NONBLOCK},
};

// The device nodes of the campaign's volume: those above, the terminals' pairs, and a few that strangers
// may not open.
struct device_node {
    const char* name;
    mode_t mode;
    u32 major;
    u32 minor;
};
constexpr device_node device_nodes[] = {
    {"null", S_IFCHR | 0666, 1, 3},       {"zero", S_IFCHR | 0666, 1, 5},
    {"full", S_IFCHR | 0666, 1, 7},       {"urandom", S_IFCHR | 0666, 1, 9},
    {"mem", S_IFCHR | 0600, 1, 1},        {"rtc", S_IFCHR | 0666, 10, 135},
    {"fb0", S_IFCHR | 0666, 29, 0},       {"dsp", S_IFCHR | 0666, 14, 3},
    {"mixer", S_IFCHR | 0666, 14, 0},     {"tpanel", S_IFCHR | 0666, 10, 11},
    {"buttons", S_IFCHR | 0666, 10, 180}, {"tty3", S_IFCHR | 0666, 4, 3},
    {"hdc", S_IFBLK | 0600, 22, 0},
};
constexpr int terminal_pairs = 8;

int descriptors[48];
int descriptor_count;

void keep(int fd)
{
    if (fd >= 0 && descriptor_count < int(sizeof descriptors / sizeof *descriptors))
        descriptors[descriptor_count++] = fd;
}

void keep_pair(int (&ends)[2], long result)
{
    if (result < 0)
        return;
    keep(ends[0]);
    keep(ends[1]);
}

long socket_of(int family, int type, int protocol = 0)
{
    return kernel_call(call_number::socket, family, type, protocol);
}

// The sockets that only the superuser may make come first.
void open_privileged_descriptors()
{
    keep(socket_of(AF_INET, SOCK_RAW, 1));
    keep(socket_of(AF_PACKET, SOCK_RAW, 0));
    keep(socket_of(AF_INET, SOCK_PACKET, 0));
}

void open_descriptors(int worker)
{
    for (const opening& each : openings)
        keep(open(each.path, each.flags | O_NOCTTY));
    int ends[2];
    keep_pair(ends, pipe(ends));
    keep_pair(ends,
              kernel_call(call_number::socketpair, AF_UNIX, SOCK_STREAM, 0, reinterpret_cast<long>(ends)));
    keep_pair(ends,
              kernel_call(call_number::socketpair, AF_UNIX, SOCK_DGRAM, 0, reinterpret_cast<long>(ends)));

    char name[32];
    snprintf(name, sizeof name, "/tmp/soak/dev/ptyp%d", worker);
    int master = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    keep(master);
    name[14] = 't';
    if (master >= 0)
        keep(open(name, O_RDWR | O_NONBLOCK));

    long listener = socket_of(AF_UNIX, SOCK_STREAM);
    sockaddr_un local = {.sun_family = AF_UNIX, .sun_path = {}};
    snprintf(local.sun_path, sizeof local.sun_path, "%s/sock%d", work_folder, worker);
    kernel_call(call_number::bind, listener, reinterpret_cast<long>(&local), sizeof local);
    kernel_call(call_number::listen, listener, 4);
    keep(listener);
    keep(socket_of(AF_UNIX, SOCK_DGRAM));

    long datagrams = socket_of(AF_INET, SOCK_DGRAM);
    sockaddr_in inet;
    inet.sin_port = be16(7000 + worker);
    inet.sin_addr = INADDR_LOOPBACK;
    kernel_call(call_number::bind, datagrams, reinterpret_cast<long>(&inet), sizeof inet);
    keep(datagrams);
    keep(socket_of(AF_INET, SOCK_STREAM));
}

// Arguments of each kind, and a kind at random.
long any_descriptor(soak::generator& random)
{
    constexpr long odd[] = {-1, -100, 64, 1023, 1024, 0x7fffffff, static_cast<long>(0x80000000)};
    if (random.one_in(8))
        return random.pick(odd);
    if (random.one_in(4))
        return random.below(32);
    return descriptor_count ? descriptors[random.below(descriptor_count)] : 0;
}

long any_pointer(soak::generator& random)
{
    u32 base = reinterpret_cast<u32>(arena);
    const u32 hostile[] = {
        0,
        1,
        3,
        base + arena_size - 1,              // the last byte before the hole
        base + arena_size - 3,              // a word across it
        base + arena_size,                  // the hole
        base + arena_size - page_size,      // a page that ends at it
        reinterpret_cast<u32>(&any_number), // the program's own code, which it may not write
        reinterpret_cast<u32>(paths[0]),    // a constant, read-only
        0x7ffffffc,
        0x7fffffff,
        0x80000000, // the kernel's
        0x80001000,
        0x80100000,
        0xa0000000,
        0xbfc00000,
        0xc0000000,
        0xfffffffc,
        0xffffffff,
    };
    switch (random.below(6)) {
    case 0:
        return static_cast<long>(random.pick(hostile));
    case 1:
        return reinterpret_cast<long>(random.pick(paths));
    case 2:
        return static_cast<long>(base) + random.pick(record_places);
    default:
        return static_cast<long>(base) + random.below(arena_size);
    }
}

long any_length(soak::generator& random)
{
    constexpr long lengths[] = {0,          1,
                                2,          4,
                                8,          16,
                                28,         108,
                                110,        512,
                                4096,       4097,
                                8192,       65536,
                                -1,         -2,
                                0x7fffffff, static_cast<long>(0x80000000),
                                0x7ffff000, static_cast<long>(0xfffff000)};
    return random.one_in(3) ? static_cast<long>(random.below(300)) : random.pick(lengths);
}

long any_flags(soak::generator& random)
{
    switch (random.below(4)) {
    case 0:
        return static_cast<long>(random.next());
    case 1:
        return 1l << random.below(32);
    case 2:
        return static_cast<long>(random.below(64));
    default:
        return random.one_in(2) ? 0 : -1;
    }
}

long any_argument(soak::generator& random)
{
    switch (random.below(5)) {
    case 0:
        return any_descriptor(random);
    case 1:
    case 2:
        return any_pointer(random);
    case 3:
        return any_length(random);
    default:
        return any_flags(random);
    }
}

// Renews the arena: mostly noise, with records at their places that the calls will take for their own.
void renew_arena(soak::generator& random)
{
    random.fill(arena, arena_size);
    u32 base = reinterpret_cast<u32>(arena);
    auto* vector = reinterpret_cast<u32*>(arena + iovec_place);
    for (int i = 0; i < 8; i++) {
        vector[2 * i] = static_cast<u32>(random.one_in(4) ? any_pointer(random) : base + 1024 + 512 * i);
        vector[2 * i + 1] = static_cast<u32>(random.one_in(4) ? any_length(random) : random.below(600));
    }
    sockaddr_in inet;
    inet.sin_port = be16(7000 + random.below(max_workers));
    inet.sin_addr = random.one_in(4) ? static_cast<ip_address>(random.next()) : INADDR_LOOPBACK;
    memcpy(arena + inet_place, &inet, sizeof inet);
    sockaddr_un local = {.sun_family = AF_UNIX, .sun_path = {}};
    snprintf(local.sun_path, sizeof local.sun_path, "%s/sock%u", work_folder, random.below(max_workers));
    memcpy(arena + local_place, &local, sizeof local);
    timespec brief = {0, static_cast<long>(random.below(2'000'000))};
    memcpy(arena + time_place, &brief, sizeof brief);
    strlcpy(arena + text_place, random.pick(paths), arena_size - text_place);
}

u32 any_number(soak::generator& random)
{
    constexpr u32 beyond[] = {0,
                              1,
                              first_call_number - 1,
                              first_call_number + call_count,
                              first_call_number + call_count + 40,
                              0xffffffff};
    u32 number = random.one_in(64) ? random.pick(beyond) : first_call_number + random.below(call_count);
    // Leaving is allowed, but seldom, so that a worker lives long enough to hold what it made.
    if (number == static_cast<u32>(call_number::exit) && !random.one_in(16))
        number = static_cast<u32>(call_number::getpid);
    return number;
}

[[noreturn]] void work(int worker, u64 seed)
{
    setsid();
    struct bound {
        unsigned resource;
        u32 limit;
    };
    constexpr bound limits[] = {
        {RLIMIT_FSIZE, 256 * 1024},     {RLIMIT_CORE, 0},           {RLIMIT_NOFILE, 64},
        {RLIMIT_AS, 4 * 1024 * 1024},   {RLIMIT_NPROC, 32},         {RLIMIT_MEMLOCK, 0},
        {RLIMIT_DATA, 2 * 1024 * 1024}, {RLIMIT_STACK, 256 * 1024},
    };
    for (const bound& each : limits) {
        rlimit limit = {each.limit, each.limit};
        setrlimit(each.resource, &limit);
    }
    for (int fd = 0; fd < 3; fd++)
        close(fd);
    descriptor_count = 0;
    open_privileged_descriptors();
    setgroups(0, nullptr);
    if (setgid(strangers) < 0 || setuid(stranger) < 0 || getuid() != stranger)
        _exit(1);
    chdir("/tmp/soak/scratch");
    open_descriptors(worker);

    trace& mine = traces[worker];
    pid_t self = getpid();
    soak::generator random(seed);
    for (long done = 0; done < calls_per_worker; done++) {
        if (random.one_in(8))
            renew_arena(random);
        u32 number = any_number(random);
        long arguments[6];
        for (long& each : arguments)
            each = any_argument(random);
        auto named = static_cast<call_number>(number);
        if (named == call_number::clone)
            arguments[0] &= ~static_cast<long>(CLONE_VM);
        if (named == call_number::syscall && arguments[0] == static_cast<long>(call_number::clone))
            arguments[1] &= ~static_cast<long>(CLONE_VM);
        mine.number = number;
        memcpy(mine.arguments, arguments, sizeof arguments);
        mine.calls = static_cast<u32>(done + 1);
        long result = kernel_call(named, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4],
                                  arguments[5]);
        if (result == 0 &&
            (named == call_number::fork || named == call_number::clone || named == call_number::syscall) &&
            getpid() != self)
            _exit(0);
    }
    _exit(0);
}

long seconds_now()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return now.tv_sec;
}

// The workers under way, and the campaign's totals.
struct slot {
    pid_t pid = 0;
    long started = 0;
    bool killed = false;
    bool others_killed = false;
};

struct campaign {
    u64 seed;
    long budget;
    long workers;
    long calls = 0;
    long started = 0;
    long overdue = 0;
    bool stuck = false;
    slot slots[max_workers];
};

void start(campaign& state, int index)
{
    traces[index] = {};
    u64 seed = state.seed * 1000003 + static_cast<u64>(state.started);
    pid_t child = fork();
    if (child == 0)
        work(index, seed);
    CHECK_GT(child, 0);
    state.slots[index] = {child, seconds_now(), false};
    state.started++;
}

void report_stuck(pid_t pid, const trace& what)
{
    NOTE("a worker outlived SIGKILL; its last call", static_cast<long long>(what.number));
    for (long each : what.arguments)
        NOTE("argument", each);
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    static char text[512];
    int fd = open(path, O_RDONLY);
    long length = fd >= 0 ? read(fd, text, sizeof text - 1) : 0;
    close(fd);
    text[length > 0 ? length : 0] = '\0';
    NOTE(text);
    CHECK(!"a killed worker ended");
}

// Every process of the strangers' user gets SIGKILL, from a process of that user, which can signal
// nothing else.
void kill_strangers()
{
    pid_t reaper = fork();
    if (reaper == 0) {
        if (setuid(stranger) == 0)
            kill(-1, SIGKILL);
        _exit(0);
    }
    waitpid(reaper, nullptr, 0);
}

// Gives whether the slot is free again.
bool look_after(campaign& state, int index)
{
    slot& each = state.slots[index];
    if (each.pid == 0)
        return true;
    int status;
    if (waitpid(each.pid, &status, WNOHANG) == each.pid) {
        state.calls += traces[index].calls;
        each.pid = 0;
        return true;
    }
    long age = seconds_now() - each.started;
    if (!each.killed && age > worker_seconds) {
        kill(each.pid, SIGKILL);
        each.killed = true;
        state.overdue++;
    } else if (each.killed && !each.others_killed && age > worker_seconds + killed_seconds / 2) {
        // A parent may rightly wait for a child that it made with vfork and that another has stopped.
        kill_strangers();
        each.others_killed = true;
    } else if (each.killed && age > worker_seconds + killed_seconds) {
        report_stuck(each.pid, traces[index]);
        state.stuck = true;
    }
    return false;
}

// Workers until the budget of calls is spent, counting each one under way as if it will make all of its.
void run_campaign(campaign& state)
{
    for (;;) {
        long running = 0;
        for (int index = 0; index < state.workers && !state.stuck; index++) {
            if (!look_after(state, index))
                running++;
        }
        for (int index = 0; index < state.workers && !state.stuck; index++) {
            if (state.slots[index].pid == 0 && state.calls + calls_per_worker * running < state.budget) {
                start(state, index);
                running++;
            }
        }
        if (running == 0 || state.stuck)
            return;
        timespec pause = {0, 2'000'000};
        nanosleep(&pause, nullptr);
    }
}

// Every stranger's process is killed, its children too, and the superuser waits until none is left.
void end_strangers()
{
    for (int round = 0; round < 200; round++) {
        kill_strangers();
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        bool any = false;
        int fd = open("/proc", O_RDONLY | O_DIRECTORY);
        alignas(8) char entries[2048];
        for (int length; fd >= 0 && (length = getdents(fd, reinterpret_cast<dirent_record*>(entries),
                                                       sizeof entries)) > 0;) {
            for (int at = 0; at < length;) {
                auto* entry = reinterpret_cast<dirent_record*>(entries + at);
                at += entry->d_reclen;
                char path[40];
                snprintf(path, sizeof path, "/proc/%s", entry->d_name);
                stat_record status;
                if (is_digit(entry->d_name[0]) && stat(path, &status) == 0 && status.st_uid == stranger)
                    any = true;
            }
        }
        close(fd);
        if (!any)
            return;
        timespec pause = {0, 50'000'000};
        nanosleep(&pause, nullptr);
    }
    CHECK(!"the strangers' processes all ended");
}

void write_file(const char* path, const char* text, mode_t mode)
{
    int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, mode);
    CHECK_GE(fd, 0);
    write(fd, text, strlen(text));
    close(fd);
}

// The tree that the workers find, on a volume of its own made afresh before each campaign: unmounting it
// afterwards drops whatever the campaign left in the caches, and fails if anything still holds it.
void prepare_tree()
{
    CHECK_EQ(mount("/dev/hda", work_folder, "ext2", 0, nullptr), 0);
    chmod(work_folder, 0777);
    mkdir("/tmp/soak/scratch", 0777);
    chmod("/tmp/soak/scratch", 0777);
    mkdir("/tmp/soak/dir", 0777);
    chmod("/tmp/soak/dir", 0777);
    write_file("/tmp/soak/file", "the quick brown fox\n", 0666);
    chmod("/tmp/soak/file", 0666);
    write_file("/tmp/soak/script", "#!/tmp/soak/script\n", 0777);
    chmod("/tmp/soak/script", 0777);
    mknod("/tmp/soak/fifo", S_IFIFO | 0666, 0);
    chmod("/tmp/soak/fifo", 0666);
    symlink("/tmp/soak/file", "/tmp/soak/link");
    symlink("/tmp/soak/loop", "/tmp/soak/loop");
    mkdir("/tmp/soak/dev", 0755);
    char path[48];
    for (const device_node& node : device_nodes) {
        snprintf(path, sizeof path, "/tmp/soak/dev/%s", node.name);
        mknod(path, node.mode, node.major << 8 | node.minor);
        chmod(path, node.mode & 07777);
    }
    constexpr u32 pty_master_major = 2, pty_slave_major = 3;
    for (u32 pair = 0; pair < terminal_pairs; pair++) {
        snprintf(path, sizeof path, "/tmp/soak/dev/ptyp%u", pair);
        mknod(path, S_IFCHR | 0666, pty_master_major << 8 | pair);
        chmod(path, 0666);
        snprintf(path, sizeof path, "/tmp/soak/dev/ttyp%u", pair);
        mknod(path, S_IFCHR | 0666, pty_slave_major << 8 | pair);
        chmod(path, 0666);
    }
}

void clean_up()
{
    end_strangers();
    soak::remove_tree(work_folder);
    mkdir(work_folder, 0777);
    CHECK_EQ(umount(work_folder), 0);
    // /proc too keeps what lookups found; mounting it again starts it afresh.
    CHECK_EQ(umount("/proc"), 0);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0);
    sync();
}

// Memory runs out, as it would under a program that wants it all: a child of the superuser touches page
// after page until the kernel, having taken back everything that its caches keep and can let go, kills
// it. What the caches then hold is only what something still uses.
void squeeze_memory()
{
    pid_t child = fork();
    if (child == 0) {
        system_info info;
        sysinfo(&info);
        size_t size = size_t(info.totalram) * page_size;
        auto* memory = static_cast<char*>(
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        if (reinterpret_cast<long>(memory) == -1)
            _exit(2);
        for (size_t at = 0; at < size; at += page_size)
            memory[at] = 1;
        _exit(0);
    }
    int status = 0;
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// A campaign runs in a child of the superuser, on a fresh tree that is removed afterwards, so that what
// it made the superuser's own memory grow by goes with the child.
void run_apart(campaign& state)
{
    pid_t child = fork();
    if (child == 0) {
        prepare_tree();
        run_campaign(state);
        clean_up();
        NOTE("calls made", state.calls);
        NOTE("workers started", state.started);
        NOTE("workers killed late", state.overdue);
        _exit(0);
    }
    CHECK_EQ(waitpid(child, nullptr, 0), child);
}

// The scenario reads what the kernel holds. First the kernel is left quiet long enough for the caches
// that let go by age to empty: a route goes after five idle minutes, found by a sweep that takes five
// more, and the neighbour that it held within two minutes after it. Then memory is squeezed. The scenario
// looks within a millisecond of the note, while the superuser sleeps.
void measure(const char* when)
{
    timespec quiet = {15 * 60, 0};
    nanosleep(&quiet, nullptr);
    squeeze_memory();
    NOTE(when);
    timespec moment = {0, 5'000'000};
    nanosleep(&moment, nullptr);
}

} // namespace

int main(int, char**, char**)
{
    soak::settings wanted = soak::read_settings();
    // Strangers write only on the volume of their own, made afresh for each campaign: what they left on
    // the root volume would stay, and with it the bitmaps that the volume keeps loaded for its groups.
    CHECK_EQ(chmod("/tmp", 0755), 0);
    int fd = open(trace_file, O_CREAT | O_RDWR | O_TRUNC, 0600);
    CHECK_GE(fd, 0);
    CHECK_EQ(ftruncate(fd, page_size), 0);
    traces = static_cast<trace*>(mmap(nullptr, page_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    CHECK_NE(reinterpret_cast<long>(traces), -1l);
    close(fd);
    arena = static_cast<char*>(
        mmap(nullptr, arena_size + page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    CHECK_EQ(munmap(arena + arena_size, page_size), 0);
    memset(long_name, 'n', sizeof long_name - 1);
    for (size_t i = 0; i + 1 < sizeof too_long_path; i++)
        too_long_path[i] = i % 2 ? 'p' : '/';

    if (wanted.count < calls_per_worker)
        calls_per_worker = wanted.count;
    long workers = wanted.workers < 1 ? 1 : wanted.workers > max_workers ? max_workers : wanted.workers;
    // A first, short campaign makes what the kernel makes once and then keeps, such as the bitmap that
    // the root volume holds from its first allocation, so that the second is measured against a kernel
    // that has seen it all once.
    campaign warm = {
        .seed = wanted.seed + 1, .budget = wanted.count < 2000 ? wanted.count : 2000, .workers = workers};
    run_apart(warm);
    measure("before");
    campaign state = {.seed = wanted.seed, .budget = wanted.count, .workers = workers};
    run_apart(state);
    measure("after");
    checks_done();
    return 0;
}
