// Runs as init: mounts the second disk (ext2) on /mnt and the third (FAT) on /fat, and starts programs
// that write to every volume until the power switch ends them. One holds a file open for writing and
// does nothing more, one does so stopped, one ignores SIGTERM, and one takes SIGTERM as the word to
// finish: it then says so in /mnt/polite.
//
// With the argument "init_keeps_a_file", init itself keeps a file on /mnt open for writing; no shutdown
// ends init, so that volume stays writable.
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

namespace {

volatile bool asked_to_end;

void on_terminate(int)
{
    asked_to_end = true;
}

void write_text(int fd, const char* text)
{
    CHECK_EQ(write(fd, text, strlen(text)), static_cast<long>(strlen(text)));
}

// Writes files of the name with a number behind it, each a little longer than the last, and removes the
// one before, until it is asked to end.
[[noreturn]] void write_files(const char* stem)
{
    static char chunk[1500];
    for (unsigned round = 0;; round++) {
        char path[64];
        snprintf(path, sizeof path, "%s%u", stem, round % 4);
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        CHECK_GE(fd, 0);
        for (unsigned piece = 0; piece < 4 + round % 9 && !asked_to_end; piece++) {
            memset(chunk, 'a' + static_cast<int>((round + piece) % 26), sizeof chunk);
            CHECK_EQ(write(fd, chunk, sizeof chunk), static_cast<long>(sizeof chunk));
        }
        close(fd);
        if (asked_to_end) {
            fd = open("/mnt/polite", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            write_text(fd, "ended politely\n");
            close(fd);
            _exit(0);
        }
        snprintf(path, sizeof path, "%s%u", stem, (round + 2) % 4);
        unlink(path);
    }
}

template <typename Body>
void start(Body body)
{
    pid_t child = fork();
    if (child == 0)
        body();
    CHECK_GT(child, 0);
}

} // namespace

int main(int argc, char** argv, char**)
{
    bool init_keeps_a_file = argc > 1 && strcmp(argv[1], "init_keeps_a_file") == 0;
    CHECK_EQ(mount("/dev/hda", "/mnt", "ext2", MS_MGC_VAL, nullptr), 0);
    mkdir("/fat", 0755);
    CHECK_EQ(mount("/dev/hdb", "/fat", "vfat", MS_MGC_VAL, nullptr), 0);

    start([] {
        // As `sleep 100 > /tmp/held` would.
        int fd = open("/tmp/held", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        write_text(fd, "held open\n");
        for (;;)
            pause();
    });
    start([] {
        // As an editor stopped with ^Z would: only SIGKILL ends it.
        int fd = open("/mnt/stopped", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        write_text(fd, "stopped\n");
        raise(SIGSTOP);
        for (;;)
            pause();
    });
    start([] { write_files("/root_file"); });
    start([] {
        signal(SIGTERM, reinterpret_cast<uintptr_t>(on_terminate));
        write_files("/mnt/file");
    });
    start([] {
        signal(SIGTERM, SIG_IGN);
        write_files("/fat/file");
    });
    int kept = -1;
    if (init_keeps_a_file) {
        kept = open("/mnt/kept", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        write_text(kept, "kept by init\n");
    }
    NOTE("writing");
    for (;;) {
        int status;
        if (wait4(-1, &status, 0, nullptr) < 0 && errno == ECHILD)
            pause();
    }
}
