// Writes and reads whose effect the scenario judges on the disk itself: after a power cut, with a failing
// sector, and in the pattern of the reads that reach the card. /etc/mode says which.
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

namespace {

constexpr unsigned file_size = 20000;
char buffer[64 * 1024];

void fill(unsigned seed)
{
    for (unsigned i = 0; i < sizeof buffer; i++)
        buffer[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
}

bool mode_is(const char* wanted)
{
    char mode[16] = {};
    int fd = open("/etc/mode", O_RDONLY);
    if (fd < 0 || read(fd, mode, sizeof mode - 1) <= 0)
        return false;
    close(fd);
    return strncmp(mode, wanted, strlen(wanted)) == 0;
}

void write_file(const char* path, unsigned seed, bool synced)
{
    fill(seed);
    int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    CHECK_GE(fd, 0);
    CHECK_EQ(write(fd, buffer, file_size), long(file_size));
    if (synced)
        CHECK_EQ(fsync(fd), 0);
    CHECK_EQ(close(fd), 0);
}

// The scenario marks one block of each victim as failing: the fifth of the first, the third of the second.
void meet_failing_sectors()
{
    int fd = open("/victim", O_RDONLY);
    CHECK_GE(fd, 0);
    CHECK_EQ(lseek(fd, 5 * 1024, SEEK_SET), 5 * 1024);
    CHECK_EQ(kernel_call(call_number::read, fd, long(buffer), 1024), -EIO);
    CHECK_EQ(lseek(fd, 0, SEEK_SET), 0);
    CHECK_EQ(kernel_call(call_number::read, fd, long(buffer), 1024), 1024);
    close(fd);

    fd = open("/victim2", O_WRONLY);
    CHECK_GE(fd, 0);
    fill(3);
    CHECK_EQ(lseek(fd, 3 * 1024, SEEK_SET), 3 * 1024);
    CHECK_EQ(write(fd, buffer, 1024), 1024);
    CHECK_EQ(kernel_call(call_number::fsync, fd), -EIO);
    close(fd);
}

// One file from start to end in small reads, then small reads of another at scattered pages.
void read_in_patterns()
{
    int fd = open("/sequential", O_RDONLY);
    CHECK_GE(fd, 0);
    long total = 0;
    for (long got; (got = read(fd, buffer, 1024)) > 0;)
        total += got;
    CHECK_EQ(total, 256 * 1024);
    close(fd);

    fd = open("/scattered", O_RDONLY);
    CHECK_GE(fd, 0);
    constexpr int pages[] = {10, 40, 20, 55, 30};
    for (int page : pages)
        CHECK_EQ(pread(fd, buffer, 1024, page * 4096), 1024);
    close(fd);
}

long board_milliseconds()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return now.tv_sec * 1000 + now.tv_usec / 1000;
}

constexpr long appending_ms = 20000, sync_after_ms = 2000;
constexpr int syncs = 5;
constexpr long most_appended = 120 * 1024 * 1024;

// Appends 4 KB at a time to /appended, as fast as it can, for a while; with `syncing`, another task calls
// sync beside it now and then, and notes how long each took.
void append_for_a_while(bool syncing)
{
    NOTE("appending");
    pid_t appender = fork();
    if (appender == 0) {
        fill(6);
        int fd = open("/appended", O_CREAT | O_WRONLY | O_APPEND, 0644);
        long start = board_milliseconds();
        for (long written = 0; written < most_appended && board_milliseconds() - start < appending_ms;
             written += 4096)
            if (write(fd, buffer, 4096) != 4096)
                _exit(1);
        _exit(0);
    }
    if (syncing) {
        long longest = 0;
        for (int i = 0; i < syncs; i++) {
            sleep_ms_whole(sync_after_ms);
            long before = board_milliseconds();
            sync();
            long took = board_milliseconds() - before;
            NOTE("one sync took ms", took);
            longest = took > longest ? took : longest;
        }
        NOTE("the longest sync took ms", longest);
    }
    int status = -1;
    CHECK_EQ(waitpid(appender, &status, 0), appender);
    CHECK_EQ(status, 0);
}

} // namespace

int main(int, char**, char**)
{
    if (mode_is("fsync"))
        write_file("/synced", 1, true);
    else if (mode_is("plain"))
        write_file("/plain", 2, false);
    else if (mode_is("bad"))
        meet_failing_sectors();
    else if (mode_is("readahead"))
        read_in_patterns();
    else if (mode_is("appender"))
        append_for_a_while(false);
    else if (mode_is("syncing"))
        append_for_a_while(true);
    else
        CHECK(!"no known mode in /etc/mode");
    checks_done();
    for (;;)
        pause();
}
