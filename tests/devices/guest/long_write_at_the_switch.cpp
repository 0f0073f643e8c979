// Runs as init: mounts the second disk (ext2, made to panic at an error) on /mnt and starts a program that
// ignores SIGTERM and writes /mnt/big in one call far longer than memory, so that the shutdown's SIGKILL
// finds it in the middle of that write, allocating blocks and waiting for the disk.
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

namespace {

constexpr size_t written = 10 << 20;

char bytes[written];

} // namespace

int main(int, char**, char**)
{
    CHECK_EQ(mount("/dev/hda", "/mnt", "ext2", MS_MGC_VAL, "errors=panic"), 0);
    pid_t writer = fork();
    if (writer == 0) {
        signal(SIGTERM, SIG_IGN);
        for (size_t at = 0; at < written; at++)
            bytes[at] = static_cast<char>('a' + (at * 7) % 26);
        int fd = open("/mnt/big", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        CHECK_GE(fd, 0);
        NOTE("writing");
        write(fd, bytes, written);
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
