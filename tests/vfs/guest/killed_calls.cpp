// Calls killed while they wait for the disk, on an ext2 volume that panics at an error and on a FAT volume.
// An unprivileged user starts each call in a worker and kills it after it has been seen waiting for the disk
// so many times. Whatever the call had reached, it either finishes or changes nothing: afterwards every file
// reads as it should, every directory holds its entries and the volumes stay writable.
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

namespace {

constexpr uid_t user = 1000;
constexpr off_t big_size = 2 << 20;
constexpr off_t kept_size = 1 << 20;
constexpr off_t small_size = 20 << 10;
constexpr off_t gone_size = 300 << 10;
constexpr off_t created_size = 40 << 10;
constexpr int walked_files = 80;
// How often the worker is seen waiting for the disk before it is killed: a call of each kind is killed at
// each of these depths, on files of its own.
constexpr int kill_depths[] = {1, 2, 4};
constexpr int depth_count = sizeof kill_depths / sizeof kill_depths[0];

const char* const volumes[] = {"/ext2", "/fat"};
const char* const ext2_options = "errors=panic";
const char* const fat_options = "uid=1000";

// The scenario fills the files with the same bytes.
char pattern_at(off_t at, int salt)
{
    return static_cast<char>('a' + (at * 7 + salt) % 26);
}

// Whether the file holds `size` bytes of its pattern.
bool holds_pattern(const char* path, off_t size, int salt)
{
    int fd = open(path, O_RDONLY);
    if (!CHECK_GE(fd, 0))
        return false;
    static char chunk[4096];
    bool same = true;
    off_t at = 0;
    for (ssize_t got; same && (got = read(fd, chunk, sizeof chunk)) > 0; at += got)
        for (ssize_t i = 0; i < got && same; i++)
            same = chunk[i] == pattern_at(at + i, salt);
    close(fd);
    if (!same || at != size)
        NOTE(path, at);
    return same && at == size;
}

off_t size_of(const char* path)
{
    stat_record status;
    return stat(path, &status) == 0 ? status.st_size : -errno;
}

// The state letter of /proc/PID/stat, read through `fd`, or 0 once the task has gone.
char state_of(int fd)
{
    char text[256];
    ssize_t got = pread(fd, text, sizeof text - 1, 0);
    if (got <= 0)
        return 0;
    text[got] = 0;
    const char* end = strrchr(text, ')');
    return end && end[1] == ' ' ? end[2] : 0;
}

struct call {
    const char* name;
    void (*work)(const char* volume, int n);  // in the worker, as the user
    void (*judge)(const char* volume, int n); // afterwards, whatever the worker reached
};

void path_of(char (&path)[64], const char* volume, const char* format, int n)
{
    int length = snprintf(path, sizeof path, "%s/", volume);
    snprintf(path + length, sizeof path - static_cast<size_t>(length), format, n);
}

void truncate_work(const char* volume, int n)
{
    char path[64];
    path_of(path, volume, "big%d", n);
    truncate(path, kept_size);
}

void truncate_judge(const char* volume, int n)
{
    char path[64];
    path_of(path, volume, "big%d", n);
    off_t size = size_of(path);
    CHECK(size == kept_size || size == big_size);
    CHECK(holds_pattern(path, size, n));
}

void open_work(const char* volume, int n)
{
    char path[64], bytes[1024];
    path_of(path, volume, "d%d/f", n);
    int fd = open(path, O_RDONLY);
    read(fd, bytes, sizeof bytes);
}

void open_judge(const char* volume, int n)
{
    char path[64];
    path_of(path, volume, "d%d/f", n);
    CHECK(holds_pattern(path, small_size, n));
}

void unlink_work(const char* volume, int n)
{
    char path[64];
    path_of(path, volume, "gone%d", n);
    unlink(path);
}

void unlink_judge(const char* volume, int n)
{
    char path[64];
    path_of(path, volume, "gone%d", n);
    off_t size = size_of(path);
    if (size != -ENOENT)
        CHECK(holds_pattern(path, gone_size, n));
}

void rename_work(const char* volume, int n)
{
    char from[64], to[64];
    path_of(from, volume, "mv%d/f", n);
    path_of(to, volume, "mv%d/g", n);
    rename(from, to);
}

void rename_judge(const char* volume, int n)
{
    char from[64], to[64];
    path_of(from, volume, "mv%d/f", n);
    path_of(to, volume, "mv%d/g", n);
    bool moved = size_of(to) >= 0;
    CHECK_NE(moved, size_of(from) >= 0);
    CHECK(holds_pattern(moved ? to : from, small_size, n));
}

// Every name of the directory but "." and "..".
int count_entries(const char* path)
{
    int fd = open(path, O_RDONLY);
    if (!CHECK_GE(fd, 0))
        return -1;
    alignas(8) static char entries[2048];
    int count = 0;
    long got;
    while ((got = getdents(fd, reinterpret_cast<dirent_record*>(entries), sizeof entries)) > 0) {
        for (long at = 0; at < got;) {
            auto* entry = reinterpret_cast<dirent_record*>(entries + at);
            if (strcmp(entry->d_name, ".") && strcmp(entry->d_name, ".."))
                count++;
            at += entry->d_reclen;
        }
    }
    CHECK_EQ(got, 0);
    close(fd);
    return count;
}

void walk_work(const char* volume, int n)
{
    char path[64];
    path_of(path, volume, "walk%d/sub/deep", n);
    stat_record status;
    stat(path, &status);
    path_of(path, volume, "walk%d", n);
    count_entries(path);
}

void walk_judge(const char* volume, int n)
{
    char path[64];
    path_of(path, volume, "walk%d", n);
    CHECK_EQ(count_entries(path), walked_files + 1);
    stat_record status;
    CHECK_EQ(stat(path, &status), 0);
    CHECK_EQ(status.st_nlink, 3u);
    path_of(path, volume, "walk%d/sub/deep", n);
    CHECK(holds_pattern(path, small_size, n));
}

void create_work(const char* volume, int n)
{
    char path[64];
    path_of(path, volume, "new%d", n);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    static char bytes[created_size];
    for (off_t at = 0; at < created_size; at++)
        bytes[at] = pattern_at(at, n);
    write(fd, bytes, sizeof bytes);
    fsync(fd);
}

void create_judge(const char* volume, int n)
{
    char path[64];
    path_of(path, volume, "new%d", n);
    off_t size = size_of(path);
    if (size == -ENOENT)
        return;
    CHECK_GE(size, 0);
    CHECK_LE(size, created_size);
    CHECK(holds_pattern(path, size, n));
}

const call calls[] = {
    {"truncate", truncate_work, truncate_judge},
    {"open", open_work, open_judge},
    {"unlink", unlink_work, unlink_judge},
    {"rename", rename_work, rename_judge},
    {"walk", walk_work, walk_judge},
    {"create", create_work, create_judge},
};

// In the user's killer: starts the worker, and kills it once it has been seen waiting for the disk `depth`
// times. Exits with 1 when the kill found the worker inside its call, else 0.
[[noreturn]] void kill_in_call(const call& what, const char* volume, int n, int depth)
{
    if (setuid(user) < 0)
        _exit(2);
    pid_t worker = fork();
    if (worker == 0) {
        what.work(volume, n);
        _exit(0);
    }
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/stat", worker);
    int status_file = open(path, O_RDONLY);
    int seen = 0;
    for (char state; (state = state_of(status_file)) && state != 'Z';) {
        if (state == 'D' && ++seen == depth)
            break;
        sched_yield();
    }
    bool inside = seen == depth && kill(worker, SIGKILL) == 0;
    int status = 0;
    waitpid(worker, &status, 0);
    _exit(inside && (status & 0x7f) == SIGKILL ? 1 : 0);
}

} // namespace

int main(int, char**, char**)
{
    CHECK_EQ(mount("/dev/hda", "/ext2", "ext2", MS_MGC_VAL, ext2_options), 0);
    CHECK_EQ(mount("/dev/hdb", "/fat", "vfat", MS_MGC_VAL, fat_options), 0);

    int landed = 0, tried = 0;
    for (const char* volume : volumes) {
        for (const call& what : calls) {
            for (int n = 0; n < depth_count; n++) {
                pid_t killer = fork();
                if (killer == 0)
                    kill_in_call(what, volume, n, kill_depths[n]);
                int status = -1;
                CHECK_EQ(waitpid(killer, &status, 0), killer);
                tried++;
                if (status >> 8 == 1)
                    landed++;
                else
                    CHECK_EQ(status >> 8, 0);
            }
        }
    }
    NOTE("kills that found the call inside", landed);
    // Some calls end before the kill, but not most of them.
    CHECK_GE(landed * 2, tried);

    // Judged once the workers are gone: first as the caches hold it, where a record that a killed call
    // left half read would stand for its file, then after each volume has been remounted, so that nothing
    // cached of the killed calls stands in for what they left.
    for (const char* volume : volumes)
        for (const call& what : calls)
            for (int n = 0; n < depth_count; n++)
                what.judge(volume, n);
    for (const char* volume : volumes) {
        bool ext2 = volume == volumes[0];
        CHECK_EQ(umount(volume), 0);
        CHECK_EQ(mount(ext2 ? "/dev/hda" : "/dev/hdb", volume, ext2 ? "ext2" : "vfat", MS_MGC_VAL,
                       ext2 ? ext2_options : fat_options),
                 0);
        for (const call& what : calls)
            for (int n = 0; n < depth_count; n++)
                what.judge(volume, n);
        char path[64];
        path_of(path, volume, "after%d", 0);
        int fd = open(path, O_WRONLY | O_CREAT, 0644);
        CHECK_GE(fd, 0);
        CHECK_EQ(write(fd, "kept", 4), 4);
        CHECK_EQ(fsync(fd), 0);
        close(fd);
    }
    sync();
    checks_done();
    return 0;
}
