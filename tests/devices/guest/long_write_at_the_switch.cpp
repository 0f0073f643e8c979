// Runs as init: mounts the second disk (ext2, made to panic at an error) on /mnt and starts a program that
// ignores SIGTERM and writes /mnt/big in one call far longer than memory, so that the shutdown's SIGKILL
// finds it in the middle of that write, allocating blocks and waiting for the disk. The bytes come from
// /pattern, mapped again and again side by side, so that the long source costs only that file's pages.
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

namespace {

constexpr size_t pattern_size = 256 << 10;
constexpr size_t copies = 160;

} // namespace

int main(int, char**, char**)
{
    CHECK_EQ(mount("/dev/hda", "/mnt", "ext2", MS_MGC_VAL, "errors=panic"), 0);
    pid_t writer = fork();
    if (writer == 0) {
        signal(SIGTERM, SIG_IGN);
        int source = open("/pattern", O_RDONLY);
        CHECK_GE(source, 0);
        void* room = mmap(nullptr, pattern_size * copies, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        CHECK_NE(reinterpret_cast<long>(room), -1);
        char* bytes = static_cast<char*>(room);
        for (size_t copy = 0; copy < copies; copy++)
            CHECK_EQ(
                mmap(bytes + copy * pattern_size, pattern_size, PROT_READ, MAP_SHARED | MAP_FIXED, source, 0),
                bytes + copy * pattern_size);
        int fd = open("/mnt/big", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        CHECK_GE(fd, 0);
        NOTE("writing");
        write(fd, bytes, pattern_size * copies);
        NOTE("the write ended before the switch");
        for (;;)
            pause();
    }
    CHECK_GT(writer, 0);
    for (;;) {
        int status;
        if (wait4(-1, &status, 0, nullptr) < 0 && errno == ECHILD)
            pause();
    }
}
