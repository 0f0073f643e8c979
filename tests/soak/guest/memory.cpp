// Memory: on a machine too small for them, processes that create, write, truncate, rename, map and remove
// files on one volume while their own memory goes to swap, for as long as the scenario asks. Every byte that
// a file or a process holds is checked against what it must hold.
//
// /etc/soak holds "SEED SECONDS WORKERS"; /etc/volume the type of the second drive's volume, which the
// workers share; /etc/swap "file PAGES" for a swap file of that many pages on that volume, or "partition"
// for the one on the third drive; /etc/files the largest file and each worker's own memory in kilobytes.
#include "campaign.h"

#include <support/guest_calls.h>

#include <kavro/abi/mman.h>

namespace {

constexpr u32 page_size = 4096;
constexpr int files_a_worker = 4;
constexpr u32 chunk = 8192;
const char* const work = "/volume";
const char* const swap_file = "/volume/swapfile";
const char* const swap_partition = "/dev/hdb";

u32 largest_file = 48 * 1024;
u32 anonymous_pages = 48;

long seconds_now()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return now.tv_sec;
}

// Each byte is a function of the contents' name and of where it is, so no copy needs keeping.
u8 byte_of(u32 contents, u32 at)
{
    u32 mixed = (at + contents * 0x9e37) * 2654435761u ^ (contents >> 3);
    return static_cast<u8>(mixed >> 24 | 1); // never zero, so a lost write cannot pass for the tail
}

// What a file must hold: its contents up to `written`, then zeros up to `size`.
struct model {
    bool exists = false;
    u32 contents = 0;
    u32 written = 0;
    u32 size = 0;
};

class worker {
public:
    worker(int number, u64 seed) : number_(number), random_(seed + number * 7919)
    {
        snprintf(folder_, sizeof folder_, "%s/w%d", work, number);
    }

    // The number of wrong bytes, and of calls that failed where they may not.
    u32 run(long until)
    {
        if (!CHECK(mkdir(folder_, 0755) == 0 || errno == EEXIST))
            return 1;
        touch_memory(true);
        while (seconds_now() < until && wrong_ == 0) {
            switch (random_.below(10)) {
            case 0:
            case 1:
                rewrite(random_.below(files_a_worker));
                break;
            case 2:
                append(random_.below(files_a_worker));
                break;
            case 3:
                truncate(random_.below(files_a_worker));
                break;
            case 4:
                rename_over(random_.below(files_a_worker), random_.below(files_a_worker));
                break;
            case 5:
                remove(random_.below(files_a_worker));
                break;
            case 6:
                map_shared(random_.below(files_a_worker));
                break;
            case 7:
                map_private(random_.below(files_a_worker));
                break;
            case 8:
                verify(random_.below(files_a_worker));
                break;
            default:
                touch_memory(false);
                break;
            }
        }
        for (int i = 0; i < files_a_worker; i++)
            verify(i);
        touch_memory(false);
        return wrong_;
    }

private:
    void path_of(int file, char (&into)[48]) const { snprintf(into, sizeof into, "%s/f%d", folder_, file); }

    u32 fresh_contents() { return (u32(number_) << 24) + ++made_; }

    bool wrong(bool failed, const char* what, long value = 0)
    {
        if (failed) {
            NOTE(what, value);
            wrong_++;
        }
        return failed;
    }

    // Writes [from, to) of the contents, in chunks.
    bool write_range(int fd, u32 contents, u32 from, u32 to)
    {
        for (u32 at = from; at < to;) {
            u32 length = min<u32>(chunk - at % chunk, to - at);
            for (u32 i = 0; i < length; i++)
                buffer_[i] = byte_of(contents, at + i);
            if (!CHECK_EQ(pwrite(fd, buffer_, length, at), long(length)))
                return !wrong(true, "short write at", at);
            at += length;
        }
        return true;
    }

    void rewrite(int file)
    {
        char path[48];
        path_of(file, path);
        int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
        if (wrong(!CHECK_GE(fd, 0), "open for rewrite", fd))
            return;
        model& m = files_[file];
        m = {true, fresh_contents(), 0, 0};
        u32 length = random_.below(largest_file + 1);
        if (write_range(fd, m.contents, 0, length))
            m.written = m.size = length;
        if (random_.one_in(8))
            CHECK_EQ(fsync(fd), 0);
        close(fd);
    }

    void append(int file)
    {
        model& m = files_[file];
        if (!m.exists || m.written != m.size || m.size >= largest_file)
            return;
        char path[48];
        path_of(file, path);
        int fd = open(path, O_RDWR);
        if (wrong(!CHECK_GE(fd, 0), "open for append", fd))
            return;
        u32 to = min(largest_file, m.size + random_.below(3 * page_size) + 1);
        if (write_range(fd, m.contents, m.size, to))
            m.written = m.size = to;
        close(fd);
    }

    void truncate(int file)
    {
        model& m = files_[file];
        if (!m.exists)
            return;
        char path[48];
        path_of(file, path);
        int fd = open(path, O_RDWR);
        if (wrong(!CHECK_GE(fd, 0), "open for truncate", fd))
            return;
        u32 length = random_.below(min(largest_file, m.size + 2 * page_size) + 1);
        if (CHECK_EQ(ftruncate(fd, length), 0)) {
            m.written = min(m.written, length);
            m.size = length;
        }
        close(fd);
    }

    void rename_over(int from, int to)
    {
        if (!files_[from].exists || from == to)
            return;
        char old_path[48], new_path[48];
        path_of(from, old_path);
        path_of(to, new_path);
        if (CHECK_EQ(rename(old_path, new_path), 0)) {
            files_[to] = files_[from];
            files_[from] = {};
        }
    }

    void remove(int file)
    {
        if (!files_[file].exists)
            return;
        char path[48];
        path_of(file, path);
        if (CHECK_EQ(unlink(path), 0))
            files_[file] = {};
    }

    bool holds(const model& m, const u8* bytes, u32 from, u32 to)
    {
        for (u32 at = from; at < to; at++) {
            u8 expected = at < m.written ? byte_of(m.contents, at) : 0;
            if (bytes[at - from] != expected)
                return !wrong(true, "wrong byte at", at);
        }
        return true;
    }

    void verify(int file)
    {
        model& m = files_[file];
        char path[48];
        path_of(file, path);
        int fd = open(path, O_RDONLY);
        if (!m.exists) {
            wrong(!CHECK_LT(fd, 0), "a removed file is there");
            if (fd >= 0)
                close(fd);
            return;
        }
        if (wrong(!CHECK_GE(fd, 0), "open for reading", fd))
            return;
        stat_record status;
        if (CHECK_EQ(fstat(fd, &status), 0))
            wrong(!CHECK_EQ(u32(status.st_size), m.size), "size", status.st_size);
        for (u32 at = 0; at < m.size && wrong_ == 0;) {
            long got = read(fd, buffer_, chunk);
            if (wrong(!CHECK_GT(got, 0), "short read at", at))
                break;
            holds(m, buffer_, at, at + u32(got));
            at += u32(got);
        }
        close(fd);
    }

    // Through a shared mapping the file is checked and then written with new contents.
    void map_shared(int file)
    {
        model& m = files_[file];
        if (!m.exists || m.size == 0)
            return;
        char path[48];
        path_of(file, path);
        int fd = open(path, O_RDWR);
        if (wrong(!CHECK_GE(fd, 0), "open for a shared map", fd))
            return;
        void* mapped = mmap(nullptr, m.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (wrong(!CHECK_NE(reinterpret_cast<long>(mapped), -1L), "shared map"))
            return;
        u8* bytes = static_cast<u8*>(mapped);
        if (holds(m, bytes, 0, m.size)) {
            m.contents = fresh_contents();
            m.written = m.size;
            for (u32 at = 0; at < m.size; at++)
                bytes[at] = byte_of(m.contents, at);
            if (random_.one_in(2))
                CHECK_EQ(msync(mapped, m.size, MS_SYNC), 0);
        }
        CHECK_EQ(munmap(mapped, m.size), 0);
    }

    // A private mapping is checked, and written, which the file must not see.
    void map_private(int file)
    {
        model& m = files_[file];
        if (!m.exists || m.size == 0)
            return;
        char path[48];
        path_of(file, path);
        int fd = open(path, O_RDONLY);
        if (wrong(!CHECK_GE(fd, 0), "open for a private map", fd))
            return;
        void* mapped = mmap(nullptr, m.size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
        close(fd);
        if (wrong(!CHECK_NE(reinterpret_cast<long>(mapped), -1L), "private map"))
            return;
        u8* bytes = static_cast<u8*>(mapped);
        if (holds(m, bytes, 0, m.size)) {
            for (u32 at = 0; at < m.size; at += page_size / 2)
                bytes[at] = ~bytes[at];
        }
        CHECK_EQ(munmap(mapped, m.size), 0);
    }

    // The worker's own memory, each page of a generation of its own, goes to swap and comes back.
    void touch_memory(bool first)
    {
        for (u32 i = 0; i < anonymous_pages / 4 || (first && i < anonymous_pages); i++) {
            u32 page = first ? i : random_.below(anonymous_pages);
            u32* words = reinterpret_cast<u32*>(memory_ + page * page_size);
            u32 expected = first ? 0 : generations_[page];
            for (u32 w = 0; w < page_size / 4; w += 61) {
                u32 want = expected ? expected * 2654435761u + w : 0;
                if (words[w] != want) {
                    wrong(true, "wrong word of memory in page", page);
                    return;
                }
            }
            generations_[page] = (u32(number_) << 20) + ++made_;
            for (u32 w = 0; w < page_size / 4; w += 61)
                words[w] = generations_[page] * 2654435761u + w;
        }
    }

    int number_;
    soak::generator random_;
    char folder_[32];
    model files_[files_a_worker];
    u32 made_ = 0;
    u32 wrong_ = 0;
    u32* generations_ = static_cast<u32*>(calloc(anonymous_pages, sizeof(u32)));
    u8* memory_ = static_cast<u8*>(mmap(nullptr, anonymous_pages* page_size, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    u8 buffer_[chunk];
};

// Each child's worker lives in its own copy of this: it is too large for a stack.
alignas(page_size) char worker_room[sizeof(worker)];

// "file PAGES" or "partition".
struct swap_setting {
    bool partition = false;
    u32 pages = 0;
};

swap_setting read_swap_setting()
{
    swap_setting setting;
    char text[32] = {};
    int fd = open("/etc/swap", O_RDONLY);
    if (!CHECK_GE(fd, 0))
        return setting;
    CHECK_GT(read(fd, text, sizeof text - 1), 0);
    close(fd);
    setting.partition = strncmp(text, "partition", 9) == 0;
    if (!setting.partition)
        setting.pages = strtoul(text + 4, nullptr, 10);
    return setting;
}

// "LARGEST MEMORY": the largest file and each worker's own memory, in kilobytes.
void read_sizes()
{
    char text[32] = {};
    int fd = open("/etc/files", O_RDONLY);
    if (fd < 0)
        return;
    read(fd, text, sizeof text - 1);
    close(fd);
    char* next = text;
    largest_file = strtoul(next, &next, 10) * 1024;
    anonymous_pages = strtoul(next, &next, 10) * 1024 / page_size;
}

// A swap file without holes: a header page that names the last page, and filler after it.
bool make_swap_file(u32 pages)
{
    static u8 page[page_size];
    int fd = open(swap_file, O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (!CHECK_GE(fd, 0))
        return false;
    memset(page, 0x5a, sizeof page);
    bool done = true;
    for (u32 i = 1; done && i < pages; i++)
        done = CHECK_EQ(pwrite(fd, page, page_size, i * page_size), long(page_size));
    memset(page, 0, sizeof page);
    u32 version = 1, last = pages - 1;
    memcpy(page + 1024, &version, 4);
    memcpy(page + 1028, &last, 4);
    memcpy(page + page_size - 10, "SWAPSPACE2", 10);
    done = done && CHECK_EQ(pwrite(fd, page, page_size, 0), long(page_size));
    done = done && CHECK_EQ(fsync(fd), 0);
    close(fd);
    return done;
}

} // namespace

int main(int, char**, char**)
{
    soak::settings wanted = soak::read_settings();
    soak::volume_type type = soak::read_volume_type();
    swap_setting swap = read_swap_setting();
    read_sizes();
    soak::mount_volume(type, work);

    const char* area = swap.partition ? swap_partition : swap_file;
    if (!swap.partition && !make_swap_file(swap.pages))
        return checks_done(1), 1;
    CHECK_EQ(outcome(swapon(area, 0)), 0);

    long until = seconds_now() + wanted.count;
    for (int number = 0; number < wanted.workers; number++) {
        pid_t child;
        // A fork may find memory short for a while; the workers already running give some back.
        while ((child = fork()) < 0 && (errno == EAGAIN || errno == ENOMEM))
            sleep_ms(100);
        if (child == 0) {
            u32 wrong = (new (worker_room) worker(number, wanted.seed))->run(until);
            _exit(wrong ? 1 : 0);
        }
        CHECK_GT(child, 0);
    }
    int clean = 0;
    for (int status; wait(&status) > 0;)
        clean += WIFEXITED(status) && WEXITSTATUS(status) == 0;
    CHECK_EQ(clean, int(wanted.workers));

    CHECK_EQ(outcome(swapoff(area)), 0);
    if (!swap.partition)
        CHECK_EQ(unlink(swap_file), 0);
    CHECK_EQ(outcome(umount(work)), 0);
    NOTE("seconds worked", wanted.count);
    checks_done();
    return 0;
}
