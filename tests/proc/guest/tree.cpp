// Walks the whole of /proc: every text that does not change by itself reads the same whole and in small
// pieces; seeks before the start and buffers that are not there fail; a listing of many processes misses
// none of them.
#include <kavro/abi/errno.h>
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

// Descends recursively from /proc and reads each stable regular file three times, with pieces of
// 4096, 10 and 1 bytes, into three global buffers that must come out equal. After the walk it
// tries odd positions, bad buffers and names that must not exist. Last, it forks thirty children
// and lists /proc through a tiny buffer, before and after they are gone. The number of texts
// compared is reported as a note, which the test outside reads and checks again.
constexpr size_t text_limit = 65536;

// Texts that change between two reads by themselves, or that are no texts at all.
const char* const changing[] = {"kmsg",     "kcore",  "uptime", "loadavg", "stat",    "meminfo", "interrupts",
                                "slabinfo", "status", "statm",  "mem",     "profile", "environ"};

bool is_changing(const char* name)
{
    for (const char* each : changing)
        if (!strcmp(each, name))
            return true;
    return false;
}

// The text, read with pieces of `piece` bytes; its length, or the first error.
long read_in_pieces(const char* path, size_t piece, char* text)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -errno;
    size_t length = 0;
    for (;;) {
        // The request shrinks near the end of the buffer: with 65530 bytes read and pieces of 10,
        // only 6 more are asked for.
        ssize_t got = read(fd, text + length, min(piece, text_limit - length));
        if (got < 0) {
            close(fd);
            return -errno;
        }
        if (got == 0 || length + got >= text_limit)
            break;
        length += got;
    }
    close(fd);
    return length;
}

char whole[text_limit], by_ten[text_limit], by_one[text_limit];
int texts_compared;

void compare_pieces(const char* path)
{
    long length = read_in_pieces(path, 4096, whole);
    CHECK_GE(length, 0);
    if (length < 0) {
        NOTE(path, length);
        return;
    }
    long ten = read_in_pieces(path, 10, by_ten);
    long one = read_in_pieces(path, 1, by_one);
    // The lengths are compared first, so memcmp runs only when all three buffers hold the same
    // number of bytes.
    bool same =
        ten == length && one == length && !memcmp(whole, by_ten, length) && !memcmp(whole, by_one, length);
    if (!same)
        NOTE(path, length);
    CHECK(same);
    texts_compared++;
}

// Numbered directories other than our own parent's and init's would race with processes that come and go.
bool worth_entering(const char* parent, const char* name)
{
    // Below the top level everything is entered except "fd", whose entries are links to whatever
    // the process has open.
    if (strcmp(parent, "/proc") != 0)
        return strcmp(name, "fd") != 0;
    if (name[0] < '0' || name[0] > '9')
        return strcmp(name, "self") != 0;
    return !strcmp(name, "1");
}

void walk(const char* directory)
{
    int fd = open(directory, O_RDONLY);
    CHECK_GE(fd, 0);
    if (fd < 0)
        return;
    alignas(8) char buffer[1024];
    for (int got; (got = getdents(fd, reinterpret_cast<dirent_record*>(buffer), sizeof buffer)) > 0;) {
        for (int at = 0; at < got;) {
            auto* entry = reinterpret_cast<dirent_record*>(buffer + at);
            // Advanced before the name is looked at, since each "continue" below would otherwise
            // meet the same record again.
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (!strcmp(name, ".") || !strcmp(name, ".."))
                continue;
            char path[256];
            snprintf(path, sizeof path, "%s/%s", directory, name);
            stat_record found;
            // lstat does not follow links, so "cwd" or "root" cannot lead the walk out of /proc or
            // round in circles. An entry that has vanished since the listing is skipped.
            if (lstat(path, &found) < 0)
                continue;
            if (S_ISDIR(found.st_mode) && worth_entering(directory, name))
                walk(path);
            else if (S_ISREG(found.st_mode) && !is_changing(name))
                compare_pieces(path);
        }
    }
    close(fd);
}

void positions_and_buffers()
{
    const char* const texts[] = {"/proc/version", "/proc/1/cmdline", "/proc/self/maps", "/proc/tty/drivers"};
    for (const char* path : texts) {
        int fd = open(path, O_RDONLY);
        CHECK_GE(fd, 0);
        CHECK_EQ(lseek(fd, -1, SEEK_SET), -1);
        CHECK_EQ(errno, EINVAL);
        CHECK_EQ(read(fd, reinterpret_cast<void*>(16), 100), -1);
        CHECK_EQ(errno, EFAULT);
        // The failed read must not have moved the position; the read of one byte below then still
        // finds the start of the text.
        CHECK_EQ(lseek(fd, 0, SEEK_CUR), 0);
        char first;
        CHECK_EQ(read(fd, &first, 1), 1);
        close(fd);
    }
    int fd = open("/proc/version", O_RDONLY);
    // These texts do not support seeking from the end. A position far beyond it is accepted,
    // though, and reading there gives end of file.
    CHECK_EQ(lseek(fd, 0, SEEK_END), -1);
    CHECK_EQ(errno, EINVAL);
    CHECK_EQ(lseek(fd, 1000000, SEEK_SET), 1000000);
    char byte;
    CHECK_EQ(read(fd, &byte, 1), 0);
    close(fd);

    // This test boots without "profile=", so the entry must be absent.
    CHECK_EQ(access("/proc/profile", R_OK), -1);
    CHECK_EQ(errno, ENOENT);
    // A number counts only in its plain form: leading zeros as in "00" and "03", or a letter
    // behind it as in "1x", must not find anything.
    const char* const missing_names[] = {"/proc/00", "/proc/65536", "/proc/1x", "/proc/self/fd/03",
                                         "/proc/self/nothing"};
    for (const char* missing : missing_names) {
        CHECK_EQ(access(missing, F_OK), -1);
        CHECK_EQ(errno, ENOENT);
    }
    char link[32];
    int length = readlink("/proc/self", link, sizeof link);
    char own[32];
    snprintf(own, sizeof own, "%d", getpid());
    CHECK_EQ(length, static_cast<int>(strlen(own)));
    CHECK(!memcmp(link, own, length));
    statfs_record volume;
    CHECK_EQ(statfs("/proc", &volume), 0);
    CHECK_EQ(volume.f_type, 0x9fa0u);
    CHECK_EQ(volume.f_namelen, 255u);
}

// Reads the numbered names of /proc, a few at a time.
int list_pids(pid_t* pids, int room)
{
    int fd = open("/proc", O_RDONLY);
    int count = 0;
    // Only 64 bytes, so that the listing is broken off and resumed many times in the middle of the
    // processes.
    alignas(8) char buffer[64];
    for (int got; (got = getdents(fd, reinterpret_cast<dirent_record*>(buffer), sizeof buffer)) > 0;) {
        for (int at = 0; at < got;) {
            auto* entry = reinterpret_cast<dirent_record*>(buffer + at);
            at += entry->d_reclen;
            if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9' && count < room)
                pids[count++] = static_cast<int>(strtol(entry->d_name, nullptr, 10));
        }
    }
    close(fd);
    return count;
}

void many_processes_are_listed()
{
    constexpr int children = 30;
    pid_t made[children];
    for (int i = 0; i < children; i++) {
        made[i] = fork();
        if (made[i] == 0) {
            pause();
            _exit(0);
        }
        CHECK_GT(made[i], 0);
    }
    pid_t listed[100];
    int count = list_pids(listed, 100);
    CHECK_GT(count, children);
    for (pid_t child : made) {
        int found = 0;
        for (int i = 0; i < count; i++)
            found += listed[i] == child;
        // Exactly once: resuming the listing must neither skip a process nor show it twice.
        CHECK_EQ(found, 1);
    }
    for (pid_t child : made) {
        kill(child, SIGKILL);
        // A killed process stays listed as a zombie until it is reaped, so the wait has to come
        // before the second listing.
        waitpid(child, nullptr, 0);
    }
    pid_t after[100];
    int left = list_pids(after, 100);
    // Holds only if no other process starts or ends between the two listings.
    CHECK_EQ(left, count - children);
}

} // namespace

int main(int, char**, char**)
{
    walk("/proc");
    NOTE("texts compared", texts_compared);
    CHECK_GT(texts_compared, 20);
    positions_and_buffers();
    many_processes_are_listed();
    checks_done();
    return 0;
}
