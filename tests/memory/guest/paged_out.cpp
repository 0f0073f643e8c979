// An init whose memory the kernel's own threads page out: it turns on a swap file on its own volume, fills
// pages at a known place, says so with /ready, and once /paged_out appears checks that each page came back
// whole.
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

#include <kavro/abi/mman.h>

namespace {

constexpr size_t page = 4096;
constexpr u32 swap_pages = 64;
constexpr u32 filled_pages = 4;
constexpr uintptr_t filled_at = 0x20000000; // where the driver looks

u32 word_of(u32 page_number, u32 word)
{
    return (page_number * page / 4 + word) * 2654435761u;
}

// A header page that names the last page, and filler after it, so that the file has no holes.
bool make_swap_file(const char* path)
{
    static unsigned char buffer[page];
    int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0600);
    bool done = CHECK_GE(fd, 0);
    memset(buffer, 0x5a, page);
    for (u32 i = 1; done && i < swap_pages; i++)
        done = CHECK_EQ(pwrite(fd, buffer, page, off_t(i) * page), long(page));
    memset(buffer, 0, page);
    u32 version = 1, last = swap_pages - 1;
    memcpy(buffer + 1024, &version, 4);
    memcpy(buffer + 1028, &last, 4);
    memcpy(buffer + page - 10, "SWAPSPACE2", 10);
    done = done && CHECK_EQ(pwrite(fd, buffer, page, 0), long(page)) && CHECK_EQ(fsync(fd), 0);
    close(fd);
    return done;
}

bool exists(const char* path)
{
    int fd = open(path, O_RDONLY);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

} // namespace

int main(int, char**, char**)
{
    if (!make_swap_file("/swapfile") || !CHECK_EQ(outcome(swapon("/swapfile", 0)), 0))
        return checks_done(1), 1;
    void* mapped = mmap(reinterpret_cast<void*>(filled_at), filled_pages * page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (!CHECK_EQ(mapped, reinterpret_cast<void*>(filled_at)))
        return checks_done(1), 1;
    u32* words = static_cast<u32*>(mapped);
    for (u32 i = 0; i < filled_pages * page / 4; i++)
        words[i] = word_of(i / (page / 4), i % (page / 4));
    int ready = open("/ready", O_CREAT | O_WRONLY, 0644);
    CHECK_GE(ready, 0);
    close(ready);

    while (!exists("/paged_out"))
        sleep_ms(100);
    u32 wrong = 0;
    for (u32 i = 0; i < filled_pages * page / 4; i++)
        wrong += words[i] != word_of(i / (page / 4), i % (page / 4));
    CHECK_EQ(wrong, 0u);
    CHECK_EQ(outcome(swapoff("/swapfile")), 0);
    checks_done();
    for (;;)
        pause();
}
