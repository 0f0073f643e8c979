// Kills: workers reading, writing, truncating, creating, renaming, removing and walking directories on
// an ext2 volume that panics at an error (the root), one that turns read-only at an error, and a FAT
// volume, while the controller kills, stops, continues and signals them at random points, half of them
// through their own unprivileged user, and a hog keeps memory so short that the memory killer acts too.
//
// No call may fail with EIO or EROFS. Each worker appends to a log of its own and fsyncs it, and reports
// what fsync confirmed; at the end every confirmed byte must be there, every file readable, and every
// volume writable.
//
// The controller never faults once it has started: it touches its memory first, and starts the others
// as threads of its address space that at once become programs of their own.
#include "campaign.h"

#include <kavro/abi/sched.h>
#include <kavro/abi/wait.h>
#include <support/guest_calls.h>

namespace {

constexpr uid_t user = 1000;
constexpr int max_workers = 12;
constexpr int volume_count = 3;
const char* const volumes[volume_count] = {"/work", "/e2", "/fat"};
constexpr size_t log_limit = 24 * 1024;
// Long enough for scratch files to reach through pointer blocks of two levels on 1 KB blocks.
constexpr size_t scratch_limit = 320 * 1024;
constexpr size_t scratch_chunk = 8192;
constexpr int scratch_files = 6;
constexpr size_t page_size = 4096;
constexpr size_t hog_chunk = 256 * 1024;
constexpr int hog_chunks = 32;
constexpr u32 hog_keeps_free = 48; // pages
constexpr int stack_words = 2048;

// What fsync confirmed of a worker's log: the pipe carries these records.
struct confirmed {
    int volume;
    int worker;
    int generation;
    u32 length;
};

constexpr int max_logs = 4096;

char byte_at(u32 at, int worker, int generation)
{
    u32 mixed = (at + static_cast<u32>(worker) * 7919u) * 2654435761u + static_cast<u32>(generation) * 40503u;
    return static_cast<char>('a' + (mixed >> 24) % 26);
}

void log_path(char (&path)[64], int volume, int worker, int generation)
{
    snprintf(path, sizeof path, "%s/log%d.%d", volumes[volume], worker, generation);
}

// A failure that a kill, a signal or a shortage must never cause.
bool damage_shows(long result)
{
    return result < 0 && (errno == EIO || errno == EROFS);
}

#define SOUND(call)                                                                                          \
    do {                                                                                                     \
        long result_ = (call);                                                                               \
        if (damage_shows(result_)) {                                                                         \
            CHECK_EQ(errno, 0);                                                                              \
            NOTE(#call);                                                                                     \
        }                                                                                                    \
    } while (0)

void on_signal(int) {}

// The workers' calls, each on the worker's own files: the log is left to the appends alone.
class worker {
public:
    worker(int volume, int number, int generation, int report, u64 seed)
        : volume_(volume), number_(number), generation_(generation), report_(report), random_(seed)
    {
        snprintf(home_, sizeof home_, "%s/w%d", volumes[volume], number);
        mkdir(home_, 0755);
    }

    [[noreturn]] void run()
    {
        for (;;) {
            switch (random_.below(9)) {
            case 0:
            case 1:
                append_to_log();
                break;
            case 2:
                write_scratch();
                break;
            case 3:
                read_scratch();
                break;
            case 4:
                truncate_scratch();
                break;
            case 5:
                rename_scratch();
                break;
            case 6:
                remove_scratch();
                break;
            case 7:
                make_or_remove_folder();
                break;
            default:
                walk(volumes[volume_], 0);
            }
        }
    }

private:
    void scratch(char (&path)[64], int which) { snprintf(path, sizeof path, "%s/s%d", home_, which); }

    void append_to_log()
    {
        if (logged_ >= log_limit)
            return;
        char path[64];
        log_path(path, volume_, number_, generation_);
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
        SOUND(fd);
        if (fd < 0)
            return;
        static char bytes[4096];
        u32 length = 1 + random_.below(sizeof bytes);
        for (u32 i = 0; i < length; i++)
            bytes[i] = byte_at(logged_ + i, number_, generation_);
        long written = write(fd, bytes, length);
        SOUND(written);
        if (written > 0)
            logged_ += static_cast<u32>(written);
        long synced = fsync(fd);
        SOUND(synced);
        close(fd);
        if (written == static_cast<long>(length) && synced == 0) {
            confirmed record = {volume_, number_, generation_, logged_};
            write(report_, &record, sizeof record);
        } else {
            logged_ = log_limit; // what the file holds is no longer known here
        }
    }

    void write_scratch()
    {
        char path[64];
        scratch(path, static_cast<int>(random_.below(scratch_files)));
        int fd = open(path, O_WRONLY | O_CREAT | (random_.one_in(2) ? O_TRUNC : O_APPEND), 0644);
        SOUND(fd);
        if (fd < 0)
            return;
        static char bytes[scratch_chunk];
        size_t length = 1 + random_.below(scratch_limit);
        for (size_t done = 0; done < length;) {
            size_t piece = length - done < scratch_chunk ? length - done : scratch_chunk;
            random_.fill(bytes, piece);
            long written = write(fd, bytes, piece);
            SOUND(written);
            if (written <= 0)
                break;
            done += static_cast<size_t>(written);
        }
        if (random_.one_in(4))
            SOUND(fsync(fd));
        close(fd);
    }

    void read_scratch()
    {
        char path[64];
        scratch(path, static_cast<int>(random_.below(scratch_files)));
        int fd = open(path, O_RDONLY);
        if (fd < 0) {
            SOUND(fd);
            return;
        }
        static char bytes[8192];
        long got;
        while ((got = read(fd, bytes, sizeof bytes)) > 0) {
        }
        SOUND(got);
        close(fd);
    }

    void truncate_scratch()
    {
        char path[64];
        scratch(path, static_cast<int>(random_.below(scratch_files)));
        SOUND(truncate(path, random_.below(2 * scratch_limit)));
    }

    void rename_scratch()
    {
        char from[64], to[64];
        scratch(from, static_cast<int>(random_.below(scratch_files)));
        if (random_.one_in(2))
            scratch(to, static_cast<int>(random_.below(scratch_files)));
        else
            snprintf(to, sizeof to, "%s/f%d/s%d", home_, static_cast<int>(random_.below(2)),
                     static_cast<int>(random_.below(scratch_files)));
        if (random_.one_in(2))
            SOUND(rename(from, to));
        else
            SOUND(rename(to, from));
    }

    void remove_scratch()
    {
        char path[64];
        scratch(path, static_cast<int>(random_.below(scratch_files)));
        SOUND(unlink(path));
    }

    void make_or_remove_folder()
    {
        char path[64];
        snprintf(path, sizeof path, "%s/f%d", home_, static_cast<int>(random_.below(2)));
        if (random_.one_in(2)) {
            SOUND(mkdir(path, 0755));
            return;
        }
        for (int i = 0; i < scratch_files; i++) {
            char inner[64];
            snprintf(inner, sizeof inner, "%s/s%d", path, i);
            SOUND(unlink(inner));
        }
        SOUND(rmdir(path));
    }

    void walk(const char* path, int depth)
    {
        int fd = open(path, O_RDONLY);
        if (fd < 0) {
            SOUND(fd);
            return;
        }
        long length = soak::for_each_entry(fd, [&](const char* name) {
            char inner[128];
            snprintf(inner, sizeof inner, "%s/%s", path, name);
            stat_record status;
            long found = lstat(inner, &status);
            SOUND(found);
            if (found == 0 && S_ISDIR(status.st_mode) && depth < 2)
                walk(inner, depth + 1);
        });
        SOUND(length);
        close(fd);
    }

    int volume_;
    int number_;
    int generation_;
    int report_;
    soak::generator random_;
    char home_[32];
    u32 logged_ = 0;
};

// Takes memory until little is left, then holds it, gives some back, or now and then takes all it can
// hold at once, more than there is, so that the memory killer ends it.
[[noreturn]] void hog(u64 seed)
{
    soak::generator random(seed);
    char* chunks[hog_chunks] = {};
    auto take = [&](int slot) {
        if (!chunks[slot]) {
            void* taken =
                mmap(nullptr, hog_chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            chunks[slot] = reinterpret_cast<long>(taken) == -1 ? nullptr : static_cast<char*>(taken);
        }
        for (size_t at = 0; chunks[slot] && at < hog_chunk; at += page_size)
            chunks[slot][at] = 1;
    };
    for (;;) {
        system_info info{};
        sysinfo(&info);
        int slot = static_cast<int>(random.below(hog_chunks));
        if (random.one_in(64)) {
            for (int each = 0; each < hog_chunks; each++)
                take(each);
        } else if (info.freeram > hog_keeps_free || random.one_in(8)) {
            take(slot);
        } else if (chunks[slot] && random.one_in(4)) {
            munmap(chunks[slot], hog_chunk);
            chunks[slot] = nullptr;
        }
        sleep_ms(static_cast<long>(random.below(20)));
    }
}

// Waits a little for the task to be seen waiting for the disk, so that the signal finds it inside a call.
void await_disk_wait(pid_t target)
{
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/stat", target);
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return;
    for (int tries = 0; tries < 400; tries++) {
        char text[256];
        long got = pread(fd, text, sizeof text - 1, 0);
        if (got <= 0)
            break;
        text[got] = 0;
        const char* end = strrchr(text, ')');
        if (end && end[1] == ' ' && end[2] == 'D')
            break;
        sched_yield();
    }
    close(fd);
}

// Sends the signal as the user that owns the target, once it waits for the disk if so asked.
[[noreturn]] void signal_as_user(pid_t target, int signal, bool inside)
{
    setuid(user);
    if (inside)
        await_disk_wait(target);
    _exit(kill(target, signal) == 0 ? 0 : 1);
}

// The controller's side.
struct child {
    pid_t pid = 0;
    int generation = 0;
    bool stopped = false;
};

constexpr int most_words = 6;

// The name and the words of a program started again, and the stack of the thread that becomes it.
struct spawned {
    char words[most_words + 1][24];
    char* argv[most_words + 2];
    u32 stack[stack_words];
};

spawned slots[max_workers + 2];
child workers[max_workers];
child hog_process;
int hogs_started;
confirmed logs[max_logs];
int log_count;

int become_program(void* argument)
{
    auto& slot = *static_cast<spawned*>(argument);
    execv("/exec/guest", slot.argv);
    _exit(3);
}

// Starts the guest program again with the words, as a thread that at once becomes it.
template <typename... Words>
pid_t start(spawned& slot, Words... given)
{
    static_assert(sizeof...(given) <= most_words);
    const long words[] = {static_cast<long>(given)...};
    strcpy(slot.words[0], "kills");
    slot.argv[0] = slot.words[0];
    int i = 0;
    for (long word : words) {
        i++;
        snprintf(slot.words[i], sizeof slot.words[i], "%ld", word);
        slot.argv[i] = slot.words[i];
    }
    slot.argv[i + 1] = nullptr;
    return spawn_thread(become_program, slot.stack + stack_words, CLONE_VM | SIGCHLD, &slot);
}

enum role : long { as_worker = 1, as_hog, as_signaller };

void note_confirmed(int report)
{
    confirmed record;
    while (read(report, &record, sizeof record) == static_cast<long>(sizeof record)) {
        int i = 0;
        while (i < log_count && !(logs[i].volume == record.volume && logs[i].worker == record.worker &&
                                  logs[i].generation == record.generation))
            i++;
        if (i == log_count && log_count < max_logs)
            log_count++;
        if (i < max_logs)
            logs[i] = record;
    }
}

void reap(child& each)
{
    int status = 0;
    if (each.pid && waitpid(each.pid, &status, WNOHANG) == each.pid)
        each.pid = 0;
}

void signal_worker(int number, int signal, bool inside)
{
    child& target = workers[number];
    if (!target.pid)
        return;
    if (number % 2) {
        pid_t sender = start(slots[max_workers + 1], as_signaller, target.pid, signal, inside);
        if (sender > 0)
            waitpid(sender, nullptr, 0);
    } else {
        if (inside)
            await_disk_wait(target.pid);
        kill(target.pid, signal);
    }
    if (signal == SIGSTOP)
        target.stopped = true;
    if (signal == SIGCONT)
        target.stopped = false;
}

bool holds_log(const confirmed& record)
{
    char path[64];
    log_path(path, record.volume, record.worker, record.generation);
    int fd = open(path, O_RDONLY);
    if (!CHECK_GE(fd, 0)) {
        NOTE(path);
        return false;
    }
    static char bytes[log_limit + 4096];
    long got = read(fd, bytes, sizeof bytes);
    close(fd);
    bool same = got >= static_cast<long>(record.length);
    for (u32 at = 0; same && at < record.length; at++)
        same = bytes[at] == byte_at(at, record.worker, record.generation);
    if (!same)
        NOTE(path, got);
    return same;
}

// Reads every file of the tree, as a checker of the volume's files would.
void read_everything(const char* path)
{
    int fd = open(path, O_RDONLY);
    if (!CHECK_GE(fd, 0)) {
        NOTE(path);
        return;
    }
    stat_record status;
    CHECK_EQ(fstat(fd, &status), 0);
    if (!S_ISDIR(status.st_mode)) {
        static char bytes[8192];
        long got;
        while ((got = read(fd, bytes, sizeof bytes)) > 0) {
        }
        CHECK_EQ(got, 0);
        close(fd);
        return;
    }
    long length = soak::for_each_entry(fd, [&](const char* name) {
        char inner[128];
        snprintf(inner, sizeof inner, "%s/%s", path, name);
        read_everything(inner);
    });
    CHECK_EQ(length, 0);
    close(fd);
}

// The stack that the controller's calls reach, touched before memory runs short.
[[gnu::noinline]] void touch_stack()
{
    volatile char reach[16 * 1024];
    for (size_t at = 0; at < sizeof reach; at += page_size)
        reach[at] = 0;
}

void control(const soak::settings& wanted)
{
    // Half the runs on FAT16 (the odd seeds' volume is FAT32 of one-sector clusters) read the volume
    // through device blocks of two sectors.
    bool two_sector_blocks = wanted.seed % 2 == 0 && wanted.seed / 2 % 2;
    const char* fat_options = two_sector_blocks ? "uid=1000,blocksize=1024" : "uid=1000";
    // Every page of the controller's own is in memory and stays there: a fault of the controller while
    // memory is short would end the campaign.
    for (spawned& slot : slots)
        memset(&slot, 0, sizeof slot);
    memset(logs, 0, sizeof logs);
    touch_stack();
    CHECK_EQ(mlockall(MCL_CURRENT), 0);

    CHECK_EQ(mount("/dev/root", "/", "ext2", MS_MGC_VAL | MS_REMOUNT, "errors=panic"), 0);
    mkdir("/work", 0777);
    chmod("/work", 0777);
    CHECK_EQ(mount("/dev/hda", "/e2", "ext2", MS_MGC_VAL, "errors=remount-ro"), 0);
    chmod("/e2", 0777);
    CHECK_EQ(mount("/dev/hdb", "/fat", "vfat", MS_MGC_VAL, fat_options), 0);

    int report[2];
    CHECK_EQ(pipe(report), 0);
    fcntl(report[0], F_SETFL, O_NONBLOCK);
    soak::generator random(wanted.seed);
    int count = wanted.workers < max_workers ? static_cast<int>(wanted.workers) : max_workers;

    for (long round = 0; round < wanted.count; round++) {
        reap(hog_process);
        if (!hog_process.pid) {
            hog_process.pid = start(slots[max_workers], as_hog, random.next());
            hogs_started++;
        }
        for (int i = 0; i < count; i++) {
            reap(workers[i]);
            if (workers[i].pid)
                continue;
            workers[i].generation++;
            workers[i].stopped = false;
            workers[i].pid = start(slots[i], as_worker, i % volume_count, i, workers[i].generation, report[1],
                                   random.next());
            if (workers[i].pid < 0)
                workers[i].pid = 0;
        }
        note_confirmed(report[0]);
        sleep_ms(static_cast<long>(random.below(40)));
        int target = static_cast<int>(random.below(static_cast<u32>(count)));
        u32 action = random.below(10);
        bool inside = random.one_in(2);
        if (workers[target].stopped)
            signal_worker(target, action < 3 ? SIGKILL : SIGCONT, false);
        else if (action < 5)
            signal_worker(target, SIGKILL, inside);
        else if (action < 7)
            signal_worker(target, SIGSTOP, inside);
        else if (action < 9)
            signal_worker(target, SIGUSR1, inside);
        else
            signal_worker(target, SIGTERM, inside);
    }

    for (child& each : workers)
        if (each.pid)
            kill(each.pid, SIGKILL);
    if (hog_process.pid)
        kill(hog_process.pid, SIGKILL);
    for (child& each : workers)
        if (each.pid)
            waitpid(each.pid, nullptr, 0);
    if (hog_process.pid)
        waitpid(hog_process.pid, nullptr, 0);
    note_confirmed(report[0]);

    // What is left is judged from the disks, not from what the killed calls left cached.
    sync();
    CHECK_EQ(umount("/e2"), 0);
    CHECK_EQ(umount("/fat"), 0);
    CHECK_EQ(mount("/dev/hda", "/e2", "ext2", MS_MGC_VAL, "errors=remount-ro"), 0);
    CHECK_EQ(mount("/dev/hdb", "/fat", "vfat", MS_MGC_VAL, fat_options), 0);
    int held = 0;
    for (int i = 0; i < log_count; i++)
        held += holds_log(logs[i]);
    CHECK_EQ(held, log_count);
    for (const char* volume : volumes) {
        read_everything(volume);
        char path[64];
        snprintf(path, sizeof path, "%s/writable", volume);
        int fd = open(path, O_WRONLY | O_CREAT, 0644);
        CHECK_GE(fd, 0);
        CHECK_EQ(write(fd, "yes", 3), 3);
        CHECK_EQ(fsync(fd), 0);
        close(fd);
    }
    NOTE("logs confirmed", log_count);
    NOTE("hogs started", hogs_started);
    sync();
}

} // namespace

int main(int argc, char** argv, char**)
{
    if (argc > 1) {
        long words[most_words] = {};
        for (int i = 1; i < argc && i <= most_words; i++)
            words[i - 1] = strtol(argv[i], nullptr, 10);
        switch (words[0]) {
        case as_worker: {
            signal(SIGUSR1, reinterpret_cast<uintptr_t>(on_signal), 0);
            if (words[2] % 2)
                setuid(user);
            worker(static_cast<int>(words[1]), static_cast<int>(words[2]), static_cast<int>(words[3]),
                   static_cast<int>(words[4]), static_cast<u64>(words[5]))
                .run();
        }
        case as_hog:
            hog(static_cast<u64>(words[1]));
        case as_signaller:
            signal_as_user(static_cast<pid_t>(words[1]), static_cast<int>(words[2]), words[3]);
        }
        _exit(4);
    }
    control(soak::read_settings());
    checks_done();
    return 0;
}
