// Swap that cannot hold what is written to it: a file with a hole, a partition with failing sectors, and
// areas too small for the load. A process gets its data back or is killed; it never sees wrong data.
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

constexpr size_t page = 4096;
constexpr int wrong_data = 3;
unsigned char header[page];
unsigned char filler[page];

void make_header(u32 last_page)
{
    memset(header, 0, page);
    memcpy(header + 1024, "\1\0\0\0", 4);
    memcpy(header + 1028, &last_page, 4);
    memcpy(header + page - 10, "SWAPSPACE2", 10);
}

// An area whose pages from `hole_start` to `hole_end` were never written, so that the file has no blocks
// there.
void write_area(const char* path, u32 pages, u32 hole_start, u32 hole_end)
{
    make_header(pages - 1);
    int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0600);
    CHECK_GE(fd, 0);
    CHECK_EQ(write(fd, header, page), long(page));
    for (u32 i = 1; i < pages; i++) {
        if (i >= hole_start && i < hole_end)
            continue;
        CHECK_EQ(pwrite(fd, filler, page, off_t(i) * page), long(page));
    }
    CHECK_EQ(fsync(fd), 0);
    close(fd);
}

u32 word_for(size_t index, int pass)
{
    return u32(index * 2654435761u) ^ u32(pass * 0x9e3779b9u);
}

// Writes and checks a pattern in more memory than there is, in a child; gives its wait status.
int run_load(u32 megabytes)
{
    pid_t child = fork();
    if (child == 0) {
        size_t words = (size_t(megabytes) << 20) / sizeof(u32);
        u32* memory = static_cast<u32*>(
            mmap(nullptr, words * sizeof(u32), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (reinterpret_cast<long>(memory) == -1)
            _exit(2);
        constexpr size_t stride = page / sizeof(u32) / 2;
        for (int pass = 0; pass < 2; pass++) {
            for (size_t i = 0; i < words; i += stride)
                memory[i] = word_for(i, pass);
            for (size_t i = 0; i < words; i += stride) {
                if (memory[i] != word_for(i, pass))
                    _exit(wrong_data);
            }
        }
        _exit(0);
    }
    int status = -1;
    CHECK_EQ(waitpid(child, &status, 0), child);
    return status;
}

// Takes memory a megabyte at a time without reserving it, and touches it until it is killed; gives its
// wait status.
int run_hog(u32 megabytes)
{
    pid_t child = fork();
    if (child == 0) {
        for (u32 i = 0; i < megabytes; i++) {
            char* chunk = static_cast<char*>(mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE,
                                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
            if (reinterpret_cast<long>(chunk) == -1)
                _exit(2);
            for (size_t at = 0; at < 1 << 20; at += page)
                chunk[at] = 1;
        }
        _exit(0);
    }
    int status = -1;
    CHECK_EQ(waitpid(child, &status, 0), child);
    return status;
}

bool is_kill_by(int status, int signal)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

void check_holed_file()
{
    write_area("/holed", 2048, 1024, 1280); // a megabyte in the middle
    CHECK_EQ(swapon("/holed", 0), 0);
    int status = run_load(10);
    NOTE("holed file, status", status);
    CHECK_EQ(status, 0);
    CHECK_EQ(swapoff("/holed"), 0);
}

void check_exhaustion()
{
    write_area("/small", 512, 0, 0);
    system_info before{}, after{};
    CHECK_EQ(sysinfo(&before), 0);
    CHECK_EQ(swapon("/small", 0), 0);
    int status = run_hog(24);
    NOTE("exhausted, status", status);
    CHECK(is_kill_by(status, SIGKILL));
    // What the hog had comes back: a load that fits runs, and the area can be switched off.
    CHECK_EQ(run_load(3), 0);
    CHECK_EQ(swapoff("/small"), 0);
    CHECK_EQ(sysinfo(&after), 0);
    NOTE("free before", long(before.freeram));
    NOTE("free after", long(after.freeram));
    CHECK_GE(after.freeram + before.freeram / 8, before.freeram);
}

void check_failing_partition()
{
    CHECK_EQ(swapon("/dev/hda", 0), 0);
    for (int round = 0; round < 2; round++) {
        int status = run_load(10);
        NOTE("failing partition, status", status);
        CHECK(status == 0 || is_kill_by(status, SIGBUS));
        CHECK_NE(status, wrong_data << 8);
    }
}

} // namespace

int main(int, char**, char**)
{
    memset(filler, 0x5a, sizeof filler);
    check_holed_file();
    check_exhaustion();
    check_failing_partition();
    checks_done();
    return 0;
}
