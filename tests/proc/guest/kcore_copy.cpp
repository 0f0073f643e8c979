// Copies the header and the start of RAM, where the kernel's image lies, from /proc/kcore to a file of the
// root volume, for a debugger outside. The rest of RAM is left a hole of the same size, which keeps the
// copy small enough for the page cache of a small machine.
#include <runtime/runtime.h>
#include <support/check.h>

int main(int, char**, char**)
{
    int from = open("/proc/kcore", O_RDONLY);
    CHECK_GE(from, 0);
    // The second program header says where RAM ends in the file.
    u32 load[8];
    CHECK_EQ(pread(from, load, sizeof load, 52 + 32), 32);
    u32 end = load[1] + load[4];
    constexpr u32 image_part = 2 * 1024 * 1024;
    u32 copy_end = min(end, load[1] + image_part);
    int to = open("/kcore", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    CHECK_GE(to, 0);
    static char buffer[65536];
    u32 copied = 0;
    while (copied < copy_end) {
        ssize_t got = read(from, buffer, min<u32>(sizeof buffer, copy_end - copied));
        CHECK_GT(got, 0);
        if (got <= 0)
            break;
        ssize_t put = write(to, buffer, got);
        if (put != got)
            NOTE("write failed with", errno);
        CHECK_EQ(put, got);
        if (put != got)
            break;
        copied += got;
    }
    CHECK_EQ(copied, copy_end);
    CHECK_EQ(lseek(to, end - 1, SEEK_SET), static_cast<off_t>(end - 1));
    CHECK_EQ(write(to, "", 1), 1);
    close(to);
    close(from);
    sync();
    checks_done();
    return 0;
}
