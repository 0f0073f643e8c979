// A file workload that the power interrupts: logs that only grow, each synced now and then, among files
// that come and go unsynced. The scenario hears of each sync and, after the cut and the repair, finds at
// least those bytes.
//
// A log's bytes are a function of the log and the place, so that the scenario can tell them anew. A log is
// only ever appended to; the churn around it never touches what a sync confirmed.
#include "campaign.h"

#include <kavro/abi/mount.h>

namespace {

constexpr int log_count = 6;
constexpr u32 chunk_limit = 6000;

char byte_of(int log, u32 at)
{
    return static_cast<char>((at * 131 + log * 29 + (at >> 9)) % 251);
}

void append(int fd, int log, u32 from, u32 length)
{
    static char chunk[chunk_limit];
    for (u32 i = 0; i < length; i++)
        chunk[i] = byte_of(log, from + i);
    write(fd, chunk, length);
}

void churn(soak::generator& random)
{
    char name[32], other[32];
    snprintf(name, sizeof name, "/data/churn/t%u", random.below(16));
    snprintf(other, sizeof other, "/data/churn/t%u", random.below(16));
    switch (random.below(4)) {
    case 0: {
        int fd = open(name, O_CREAT | O_WRONLY | O_TRUNC, 0644);
        static char junk[8192];
        write(fd, junk, random.below(sizeof junk));
        close(fd);
        break;
    }
    case 1:
        unlink(name);
        break;
    case 2:
        rename(name, other);
        break;
    default:
        mkdir(name, 0755);
        rmdir(other);
    }
}

} // namespace

int main(int, char**, char**)
{
    soak::settings wanted = soak::read_settings();
    soak::generator random(wanted.seed);
    mkdir("/data", 0755);
    CHECK_EQ(mount("/dev/hda", "/data", "ext2", MS_MGC_VAL, nullptr), 0);
    mkdir("/data/logs", 0755);
    mkdir("/data/churn", 0755);
    // The folders' own entries are confirmed by syncing the folder that holds them.
    int top = open("/data", O_RDONLY);
    CHECK_EQ(fsync(top), 0);
    close(top);
    int folder = open("/data/logs", O_RDONLY);
    int fds[log_count];
    u32 lengths[log_count] = {};
    char name[32];
    for (int log = 0; log < log_count; log++) {
        snprintf(name, sizeof name, "/data/logs/%d", log);
        fds[log] = open(name, O_CREAT | O_WRONLY | O_APPEND, 0644);
        CHECK_GE(fds[log], 0);
    }
    CHECK_EQ(fsync(folder), 0);
    NOTE("logs made");
    // Until the power goes.
    for (;;) {
        int log = static_cast<int>(random.below(log_count));
        u32 length = 1 + random.below(chunk_limit);
        append(fds[log], log, lengths[log], length);
        lengths[log] += length;
        if (random.one_in(3)) {
            if (CHECK_EQ(fsync(fds[log]), 0)) {
                NOTE("log", log);
                NOTE("synced", lengths[log]);
            }
        }
        if (random.one_in(2))
            churn(random);
        if (random.one_in(16))
            sync();
    }
}
