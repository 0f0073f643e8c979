// Swap headers that swapon takes and refuses, the priorities of the areas it takes, and what /proc/swaps
// and sysinfo then show.
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/child.h>
#include <support/guest_calls.h>
#include <support/whole_file.h>

namespace {

constexpr size_t page = 4096;
alignas(4) unsigned char header[page];
unsigned char filler[page];

void put32(size_t offset, u32 value)
{
    memcpy(header + offset, &value, 4);
}

struct list_header {
    u32 last_page;
    u32 bad_count = 0;
    u32 bad[2] = {};
    u32 version = 1;
};

void make_list_header(const list_header& wanted)
{
    memset(header, 0, page);
    put32(1024, wanted.version);
    put32(1028, wanted.last_page);
    put32(1032, wanted.bad_count);
    put32(1536, wanted.bad[0]);
    put32(1540, wanted.bad[1]);
    memcpy(header + page - 10, "SWAPSPACE2", 10);
}

// The old kind: a bit for each usable page.
void make_bitmap_header(u32 first, u32 last)
{
    memset(header, 0, page);
    for (u32 bit = first; bit <= last; bit++)
        header[bit / 8] |= 1 << bit % 8;
    memcpy(header + page - 10, "SWAP-SPACE", 10);
}

// The header and then pages of filler, so that the file has no holes. It is left to swapon to see that
// the cached pages reach the disk.
bool write_area(const char* path, u32 pages)
{
    int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0600);
    bool done = fd >= 0 && write(fd, header, page) == long(page);
    for (u32 i = 1; done && i < pages; i++)
        done = write(fd, filler, page) == long(page);
    close(fd);
    return done;
}

int swapon_result(const char* path, unsigned flags = 0)
{
    return outcome(swapon(path, flags));
}

void check_headers()
{
    struct {
        const char* name;
        list_header list; // unless `bitmap_last` is set
        u32 bitmap_last;  // the old kind, with pages 1 to this one usable; 0 for just page 0
        bool bitmap;
        u32 file_pages;
        int expected;
    } const cases[] = {
        {"/good", {255}, 0, false, 256, 0},                       // 1016k
        {"/listed_twice", {255, 2, {5, 5}}, 0, false, 256, 0},    // 1012k: one bad page
        {"/bad_beyond", {255, 1, {300}}, 0, false, 256, -EINVAL}, // past the map
        {"/bad_last", {255, 1, {255}}, 0, false, 256, -EINVAL},   // the map ends before the last page
        {"/bad_zero", {255, 1, {0}}, 0, false, 256, -EINVAL},     // the header
        {"/too_many_bad", {255, 638}, 0, false, 256, -EINVAL},    // no message
        {"/version", {255, 0, {}, 2}, 0, false, 256, -EINVAL},    // version 2
        {"/short", {1000}, 0, false, 256, -EINVAL},               // the file ends first
        {"/one_page", {1}, 0, false, 256, -EINVAL},               // nothing usable
        {"/old_empty", {}, 0, true, 16, -EINVAL},                 // only the header
        {"/old", {}, 99, true, 128, 0},                           // 396k
        {"/old_short", {}, 99, true, 64, -EINVAL},
    };
    for (const auto& each : cases) {
        if (each.bitmap)
            each.bitmap_last ? make_bitmap_header(1, each.bitmap_last) : make_bitmap_header(0, 0);
        else
            make_list_header(each.list);
        CHECK(write_area(each.name, each.file_pages));
        NOTE(each.name);
        CHECK_EQ(swapon_result(each.name, SWAP_FLAG_PREFER | 1), each.expected);
    }
    memset(header, 0, page);
    CHECK(write_area("/unsigned", 16));
    CHECK_EQ(swapon_result("/unsigned"), -EINVAL);
    CHECK_EQ(swapon_result("/missing"), -ENOENT);
    CHECK_EQ(swapon_result("/bin"), -EINVAL);
    CHECK_EQ(swapon_result("/good"), -EBUSY);

    const char* const taken[] = {"/good", "/listed_twice", "/old"};
    for (const char* path : taken)
        CHECK_EQ(swapoff(path), 0);
    CHECK_EQ(outcome(swapoff("/good")), -EINVAL);
}

// Writes the pages of an area of `pages` whose header names them all, leaving holes where `hole` says, and
// then cuts or extends it to `length` bytes.
bool write_cut_area(const char* path, u32 pages, off_t length, bool (*hole)(u32 page))
{
    make_list_header({pages - 1});
    int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0600);
    bool done = fd >= 0;
    for (u32 i = 0; done && i < pages; i++) {
        if (!hole(i))
            done = pwrite(fd, i == 0 ? header : filler, page, off_t(i) * page) == long(page);
    }
    done = done && ftruncate(fd, length) == 0;
    close(fd);
    return done;
}

// A child that fills more than the memory has and reads every page back; its status is the wrong pages.
int fill_and_read_back(u32 megabytes)
{
    pid_t child = fork();
    if (child == 0) {
        size_t size = size_t(megabytes) << 20;
        u32* memory = static_cast<u32*>(
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        for (size_t i = 0; i < size / page; i++)
            memory[i * page / 4] = u32(i * 2654435761u);
        int wrong = 0;
        for (size_t i = 0; i < size / page; i++)
            wrong += memory[i * page / 4] != u32(i * 2654435761u);
        _exit(wrong > 99 ? 99 : wrong);
    }
    int status = 0;
    CHECK_EQ(waitpid(child, &status, 0), child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (status & 0x7f);
}

bool no_hole(u32)
{
    return false;
}

// Files cut short of their header, or with holes, and areas of every size around a page. One that is refused
// leaves nothing behind: made whole again, the same file is taken at once.
void check_cut_areas()
{
    struct {
        const char* name;
        u32 pages; // named by the header
        off_t length;
        bool (*hole)(u32 page);
        int expected;
    } const cases[] = {
        {"/cut_empty", 16, 0, no_hole, -EINVAL},
        {"/cut_1000", 16, 1000, no_hole, -EINVAL}, // part of the header's first block
        {"/cut_4095", 16, page - 1, no_hole, -EINVAL},
        {"/cut_4096", 16, page, no_hole, -EINVAL}, // the header alone
        {"/cut_4097", 16, page + 1, no_hole, -EINVAL},
        {"/cut_8191", 16, 2 * page - 1, no_hole, -EINVAL},
        {"/cut_into_the_slots", 16, 15 * page - 1, no_hole, -EINVAL},
        {"/whole", 16, 15 * page, no_hole, 0}, // the page that the header names last is never a slot
        {"/longer", 16, 16 * page + 1, no_hole, 0},
        {"/three_pages", 3, 3 * page - 1, no_hole, 0},
        {"/header_hole", 16, 16 * page, [](u32 p) { return p == 0; }, -EINVAL},
    };
    for (const auto& each : cases) {
        NOTE(each.name);
        CHECK(write_cut_area(each.name, each.pages, each.length, each.hole));
        CHECK_EQ(swapon_result(each.name), each.expected);
        if (each.expected != 0)
            CHECK(write_cut_area(each.name, each.pages, off_t(each.pages) * page, no_hole));
        CHECK_EQ(swapon_result(each.name), each.expected == 0 ? -EBUSY : 0);
        CHECK_EQ(outcome(swapoff(each.name)), 0);
        CHECK_EQ(unlink(each.name), 0);
    }

    // Holes among the slots: what is paged out comes back all the same.
    constexpr u32 holed_pages = 4096;
    CHECK(write_cut_area("/holes", holed_pages, off_t(holed_pages) * page,
                         [](u32 p) { return p % 97 == 3 || (p >= 40 && p < 60); }));
    CHECK_EQ(swapon_result("/holes"), 0);
    CHECK_EQ(fill_and_read_back(12), 0);
    CHECK_EQ(outcome(swapoff("/holes")), 0);
    CHECK_EQ(unlink("/holes"), 0);
}

void check_limits()
{
    make_list_header({15});
    char path[] = "/small0";
    for (int i = 0; i < 8; i++) {
        path[6] = char('0' + i);
        CHECK(write_area(path, 16));
        NOTE(path);
        CHECK_EQ(swapon_result(path), 0);
    }
    CHECK(write_area("/small8", 16));
    CHECK_EQ(swapon_result("/small8"), -EPERM);
    for (int i = 0; i < 8; i++) {
        path[6] = char('0' + i);
        CHECK_EQ(swapoff(path), 0);
    }

    pid_t child = fork();
    if (child == 0) {
        if (setuid(1000) != 0)
            _exit(1);
        _exit(swapon("/small0", 0) < 0 && errno == EPERM && swapoff("/small0") < 0 && errno == EPERM ? 0 : 1);
    }
    wait_for_clean_exit(child);
}

// A child that touches more than the memory has, and stays until it is killed.
pid_t start_hog(u32 megabytes)
{
    int ready[2];
    pipe(ready);
    pid_t child = fork();
    if (child == 0) {
        size_t size = size_t(megabytes) << 20;
        char* memory = static_cast<char*>(
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        for (size_t i = 0; i < size; i += page)
            memory[i] = char(i >> 12);
        write(ready[1], "", 1);
        for (;;)
            pause();
    }
    char token;
    CHECK_EQ(read(ready[0], &token, 1), 1);
    close(ready[0]);
    close(ready[1]);
    return child;
}

void stop_hog(pid_t hog)
{
    kill(hog, SIGKILL);
    int status;
    CHECK_EQ(waitpid(hog, &status, 0), hog);
}

// The used kilobytes of the area on the line that names the path.
long used_of(const char* text, const char* path)
{
    const char* line = strstr(text, path);
    if (!line)
        return -1;
    const char* sizes = strstr(line, "\t\t"); // after the type
    if (!sizes)
        return -1;
    char* end;
    strtol(sizes + 2, &end, 10);
    return strtol(end + 1, nullptr, 10);
}

void check_priorities()
{
    static char text[2048];
    make_list_header({2047});
    CHECK(write_area("/first", 2048));
    CHECK(write_area("/second", 2048));
    CHECK_EQ(swapon_result("/first"), 0);
    CHECK_EQ(swapon_result("/second"), 0);
    CHECK_GT(read_whole("/proc/swaps", text), 0);
    NOTE(text);
    CHECK(strstr(text, "Filename\t\t\tType\t\tSize\tUsed\tPriority\n") == text);
    CHECK(strstr(text, "/first                          file\t\t8184\t0\t-"));

    pid_t hog = start_hog(10);
    read_whole("/proc/swaps", text);
    NOTE(text);
    CHECK_GT(used_of(text, "/first"), 0);
    CHECK_EQ(used_of(text, "/second"), 0); // a lower priority waits until the first is full
    stop_hog(hog);
    CHECK_EQ(swapoff("/first"), 0);
    CHECK_EQ(swapoff("/second"), 0);

    // Areas of equal priority take turns.
    CHECK_EQ(swapon_result("/first", SWAP_FLAG_PREFER | 5), 0);
    CHECK_EQ(swapon_result("/second", SWAP_FLAG_PREFER | 5), 0);
    hog = start_hog(10);
    read_whole("/proc/swaps", text);
    NOTE(text);
    long first = used_of(text, "/first"), second = used_of(text, "/second");
    CHECK_GT(first, 0);
    CHECK_LE(first - second, first / 10);
    CHECK_LE(second - first, first / 10);
    stop_hog(hog);
    CHECK_EQ(swapoff("/first"), 0);
    CHECK_EQ(swapoff("/second"), 0);
}

} // namespace

int main(int, char**, char**)
{
    memset(filler, 0x5a, sizeof filler);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0);
    check_headers();
    check_cut_areas();
    check_limits();
    check_priorities();
    checks_done();
    return 0;
}
