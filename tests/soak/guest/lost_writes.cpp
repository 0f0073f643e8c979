// A file workload on a drive that stops taking some of its writes part way through: files written,
// appended to, renamed and removed, folders made and removed, fsync and sync now and then, and at the end
// an unmount. The scenario makes the drive fail once the note "working" is out, and judges what each call
// noted here against the writes that the drive refused.
#include "campaign.h"

#include <support/guest_calls.h>

namespace {

constexpr u32 names = 12, chunk_limit = 16384;
char chunk[chunk_limit];

long call(call_number number, long a = 0, long b = 0)
{
    return kernel_call(number, a, b, 0, 0, 0);
}

void name_of(char (&name)[32], soak::generator& random)
{
    snprintf(name, sizeof name, "/data/f%u", random.below(names));
}

void step(soak::generator& random)
{
    char name[32], other[32];
    name_of(name, random);
    name_of(other, random);
    switch (random.below(7)) {
    case 0:
    case 1: {
        int fd = open(name, O_CREAT | O_WRONLY | (random.one_in(2) ? O_APPEND : O_TRUNC), 0644);
        random.fill(chunk, chunk_limit);
        write(fd, chunk, 1 + random.below(chunk_limit));
        close(fd);
        break;
    }
    case 2:
        unlink(name);
        break;
    case 3:
        rename(name, other);
        break;
    case 4:
        mkdir(name, 0755);
        rmdir(other);
        break;
    case 5: {
        int fd = open(name, O_RDONLY);
        if (fd >= 0 && call(call_number::fsync, fd) == -EIO)
            NOTE("an fsync failed");
        close(fd);
        break;
    }
    default:
        // The flush daemons have their turn too.
        sleep_ms_whole(random.below(1500));
    }
}

} // namespace

int main(int, char**, char**)
{
    soak::settings wanted = soak::read_settings();
    soak::generator random(wanted.seed);
    mkdir("/data", 0755);
    CHECK_EQ(mount("/dev/hda", "/data", "ext2", MS_MGC_VAL, nullptr), 0);
    NOTE("working");
    for (long i = 0; i < wanted.count; i++)
        step(random);
    NOTE("sync failed with", -call(call_number::sync));
    NOTE("umount failed with", -call(call_number::umount, long("/data")));
    checks_done();
    for (;;)
        pause();
}
