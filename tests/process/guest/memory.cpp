// Mappings against the program's own model of its address space, copy-on-write, and the stack's growth.
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/child.h>
#include <support/seeded.h>

namespace {

constexpr uintptr_t region = 0x20000000; // where the seeded mappings go
constexpr size_t region_pages = 96;
constexpr size_t page = 4096;

// What each page of the region should hold: unmapped, or mapped with a protection and a fill byte.
struct page_model {
    bool mapped;
    unsigned protection;
    u8 fill;
};
page_model model[region_pages];

seeded::congruential sequence{12345};

u8* page_at(size_t index)
{
    return reinterpret_cast<u8*>(region + index * page);
}

int probe[2]; // a pipe: writing a byte from a page tells whether it is mapped, and reading it back what it
              // holds

// Whether each page is mapped as the model says and holds its fill byte.
void verify_model()
{
    int wrong = 0;
    for (size_t i = 0; i < region_pages; i++) {
        bool mapped = write(probe[1], page_at(i) + page / 2, 1) == 1;
        u8 byte = 0;
        if (mapped)
            read(probe[0], &byte, 1);
        if (mapped != model[i].mapped || (mapped && byte != model[i].fill))
            wrong++;
    }
    CHECK_EQ(wrong, 0);
}

void seeded_mappings_agree_with_the_model()
{
    CHECK_EQ(pipe(probe), 0);
    // Every other page first, with a hole between each two, so that the region starts with 48 areas.
    for (size_t i = 0; i < region_pages; i += 2) {
        void* at = page_at(i);
        CHECK_EQ(mmap(at, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0), at);
        memset(at, static_cast<int>(i), page);
        model[i] = {true, PROT_READ | PROT_WRITE, static_cast<u8>(i)};
    }
    verify_model();
    for (int round = 0; round < 400; round++) {
        size_t first = sequence.high(24) % region_pages;
        size_t count = 1 + sequence.high(24) % min<size_t>(8, region_pages - first);
        void* at = page_at(first);
        switch (sequence.high(24) % 4) {
        case 0: {
            u8 fill = static_cast<u8>(sequence.high(24));
            void* got = mmap(at, count * page, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            CHECK_EQ(got, at);
            memset(at, fill, count * page);
            for (size_t i = first; i < first + count; i++)
                model[i] = {true, PROT_READ | PROT_WRITE, fill};
            break;
        }
        case 1:
            CHECK_EQ(munmap(at, count * page), 0);
            for (size_t i = first; i < first + count; i++)
                model[i] = {};
            break;
        case 2: {
            bool all_mapped = true;
            for (size_t i = first; i < first + count; i++)
                all_mapped &= model[i].mapped;
            unsigned protection = sequence.high(24) % 2 ? PROT_READ : PROT_READ | PROT_WRITE;
            int result = mprotect(at, count * page, protection);
            CHECK_EQ(result == 0, all_mapped);
            if (all_mapped) {
                for (size_t i = first; i < first + count; i++)
                    model[i].protection = protection;
            }
            break;
        }
        default: {
            bool all_mapped = true;
            for (size_t i = first; i < first + count; i++)
                all_mapped &= model[i].mapped;
            if (all_mapped)
                CHECK_EQ(mlock(at, count * page), 0);
            break;
        }
        }
        if (round % 50 == 49)
            verify_model();
    }
    verify_model();
    munlockall();
    CHECK_EQ(munmap(page_at(0), region_pages * page), 0);
}

void lengths_that_wrap_are_refused()
{
    struct length_case {
        call_number call;
        size_t length;
    };
    constexpr size_t wrapping = 0xfffff001;
    constexpr length_case cases[] = {
        {call_number::mlock, wrapping},   {call_number::munlock, wrapping},  {call_number::msync, wrapping},
        {call_number::madvise, wrapping}, {call_number::mprotect, wrapping},
    };
    for (const length_case& each : cases)
        CHECK_EQ(kernel_call(each.call, region, static_cast<long>(each.length), 0), -EINVAL);
    CHECK_EQ(reinterpret_cast<long>(mmap(nullptr, wrapping, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)),
             -1);
    CHECK_EQ(errno, EINVAL);
    CHECK_EQ(reinterpret_cast<long>(mremap(page_at(0), page, wrapping, MREMAP_MAYMOVE)), -1);
    CHECK_EQ(errno, EINVAL);

    // A move to length 0 is refused before anything is unmapped.
    void* old =
        mmap(page_at(0), page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    void* target =
        mmap(page_at(4), page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    CHECK_EQ(old, page_at(0));
    page_at(4)[0] = 77;
    CHECK_EQ(reinterpret_cast<long>(mremap(old, page, 0, MREMAP_MAYMOVE | MREMAP_FIXED, target)), -1);
    CHECK_EQ(errno, EINVAL);
    CHECK_EQ(page_at(4)[0], 77);

    // A fixed move that shrinks goes on with the new length.
    void* bigger =
        mmap(page_at(8), 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    CHECK_EQ(bigger, page_at(8));
    memset(bigger, 5, 4 * page);
    void* moved = mremap(bigger, 4 * page, 2 * page, MREMAP_MAYMOVE | MREMAP_FIXED, page_at(20));
    CHECK_EQ(moved, page_at(20));
    CHECK_EQ(page_at(21)[10], 5);
    CHECK_EQ(write(probe[1], page_at(22), 1), -1);
    CHECK_EQ(write(probe[1], page_at(8), 1), -1);
    munmap(page_at(0), 32 * page);
}

// Writes on either side of a fork stay on that side.
void copy_on_write_works_both_ways()
{
    static u32 words[2048];
    for (u32& word : words)
        word = 1;
    int ends[2];
    CHECK_EQ(pipe(ends), 0);
    pid_t child = fork();
    if (child == 0) {
        char byte;
        read(ends[0], &byte, 1);
        int wrong = 0;
        for (u32 word : words)
            wrong += word != 1;
        for (u32& word : words)
            word = 3;
        _exit(wrong ? 1 : 0);
    }
    for (u32& word : words)
        word = 2;
    write(ends[1], "g", 1);
    wait_for_clean_exit(child);
    int wrong = 0;
    for (u32 word : words)
        wrong += word != 2;
    CHECK_EQ(wrong, 0);
    close(ends[0]);
    close(ends[1]);
}

// Untouched memory reads as the zero page; writing it gives a private page and leaves the zero page zero.
void the_zero_page_stays_zero()
{
    auto* area = static_cast<volatile u8*>(
        mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    CHECK_EQ(area[0], 0);
    CHECK_EQ(area[page], 0);
    area[0] = 0x77;
    CHECK_EQ(area[page], 0);
    CHECK_EQ(area[2 * page + 5], 0);
    pid_t child = fork();
    if (child == 0) {
        area[3 * page] = area[3 * page] + 1;
        _exit(area[page + 1] == 0 && area[0] == 0x77 ? 0 : 1);
    }
    wait_for_clean_exit(child);
    CHECK_EQ(area[3 * page], 0);
    munmap(const_cast<u8*>(area), 4 * page);
}

// Splitting a mapping of a file, by protection or by locking, leaves each part holding the file once.
void split_file_mappings_hold_their_file()
{
    for (int round = 0; round < 40; round++) {
        int fd = open("/exec/guest", O_RDONLY);
        CHECK_GE(fd, 0);
        void* map = mmap(nullptr, 6 * page, PROT_READ, MAP_PRIVATE, fd, 0);
        CHECK_NE(reinterpret_cast<long>(map), -1);
        close(fd);
        auto* bytes = static_cast<u8*>(map);
        CHECK_EQ(mprotect(bytes + 4 * page, 2 * page, PROT_READ | PROT_WRITE), 0);
        CHECK_EQ(mprotect(bytes + page, page, PROT_NONE), 0);
        CHECK_EQ(mlock(bytes + 5 * page, page), 0);
        CHECK_EQ(bytes[1], 'E');
        bytes[4 * page] = 1;
        CHECK_EQ(munlock(bytes + 5 * page, page), 0);
        CHECK_EQ(munmap(map, 6 * page), 0);
    }
}

// The part cut off the end of a file mapping holds the file itself. Once the rest is unmapped, another
// open may take over a file record that was wrongly let go; unmapping the end then closes that one too.
void an_end_split_off_holds_its_own_file()
{
    for (int by_locking = 0; by_locking < 2; by_locking++) {
        NOTE("split by locking", by_locking);
        int fd = open("/exec/guest", O_RDONLY);
        CHECK_GE(fd, 0);
        auto* bytes = static_cast<u8*>(mmap(nullptr, 4 * page, PROT_READ, MAP_PRIVATE, fd, 0));
        CHECK_NE(reinterpret_cast<long>(bytes), -1);
        close(fd);
        if (by_locking)
            CHECK_EQ(mlock(bytes + 3 * page, page), 0);
        else
            CHECK_EQ(mprotect(bytes + 3 * page, page, PROT_READ | PROT_WRITE), 0);
        CHECK_EQ(munmap(bytes, 3 * page), 0);
        int other = open("/etc/exec", O_RDONLY);
        CHECK_GE(other, 0);
        CHECK_EQ(munmap(bytes + 3 * page, page), 0);
        char text[5] = {};
        CHECK_EQ(read(other, text, 4), 4);
        CHECK_EQ(strcmp(text, "/exe"), 0);
        CHECK_EQ(close(other), 0);
    }
}

// A child holds none of its parent's locks, so it is not charged for them either.
void locks_stay_with_their_owner()
{
    rlimit eight_pages{8 * page, 8 * page};
    rlimit old;
    getrlimit(RLIMIT_MEMLOCK, &old);
    CHECK_EQ(setrlimit(RLIMIT_MEMLOCK, &eight_pages), 0);
    void* mine =
        mmap(page_at(0), 12 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    CHECK_EQ(mine, page_at(0));
    CHECK_EQ(mlock(page_at(0), 6 * page), 0);
    CHECK_EQ(mlock(page_at(6), 6 * page), -1);
    CHECK_EQ(errno, ENOMEM);
    pid_t child = fork();
    if (child == 0)
        _exit(mlock(page_at(6), 6 * page) == 0 ? 0 : 1);
    wait_for_clean_exit(child);
    munlockall();
    munmap(page_at(0), 12 * page);
    setrlimit(RLIMIT_MEMLOCK, &old);
}

[[gnu::noinline]] void fill_frame(char* frame, size_t size, int depth)
{
    for (size_t i = 0; i < size; i += 64)
        frame[i] = static_cast<char>(depth);
    asm volatile("" : : "r"(frame) : "memory");
}

// About 4 KB of stack for each level.
[[gnu::noinline]] int use_stack(int depth)
{
    char frame[4000];
    fill_frame(frame, sizeof frame, depth);
    return depth == 0 ? frame[0] : use_stack(depth - 1) + frame[3968] - depth;
}

void the_stack_grows_to_its_limit()
{
    // Past a limit of 256 KB the program gets SIGSEGV; 400 KB is well inside the usual one. The child goes
    // first, while the stack is still small.
    pid_t child = fork();
    if (child == 0) {
        rlimit small{256 * 1024, 256 * 1024};
        setrlimit(RLIMIT_STACK, &small);
        use_stack(100);
        _exit(0);
    }
    int status;
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK(WIFSIGNALED(status));
    CHECK_EQ(WTERMSIG(status), SIGSEGV);
    CHECK_EQ(use_stack(100), 0);
}

void the_break_moves_and_is_never_an_error()
{
    long start = kernel_call(call_number::brk, 0);
    CHECK_GT(start, 0);
    CHECK_EQ(kernel_call(call_number::brk, start + 3 * page), start + 3 * static_cast<long>(page));
    reinterpret_cast<u8*>(start)[2 * page] = 9;
    CHECK_EQ(kernel_call(call_number::brk, static_cast<long>(0x7ff00000)),
             start + 3 * static_cast<long>(page));
    CHECK_EQ(kernel_call(call_number::brk, start), start);
}

} // namespace

int main(int, char**, char**)
{
    seeded_mappings_agree_with_the_model();
    lengths_that_wrap_are_refused();
    copy_on_write_works_both_ways();
    locks_stay_with_their_owner();
    the_zero_page_stays_zero();
    split_file_mappings_hold_their_file();
    an_end_split_off_holds_its_own_file();
    the_stack_grows_to_its_limit();
    the_break_moves_and_is_never_an_error();
    checks_done();
    return 0;
}
