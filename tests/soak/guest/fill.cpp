// Runs as init: writers fill the volume on the second drive until it refuses, each in its own way: one
// file in pieces of any length, or many small files in a directory of its own. Each notes what its writes
// said they wrote; at the end the kernel's free count is noted and the volume unmounted:
//
//     wrote WRITER LENGTH PATH   the file holds LENGTH bytes of the writer's pattern
//     free BLOCKS                what statfs counted free
//
// The settings' count of workers is the number of writers.
#include "campaign.h"

#include <support/fill_file.h>

namespace {

constexpr const char* volume = "/data";
constexpr u32 no_limit = ~0u;

char byte_of(u32 writer, u32 at)
{
    return static_cast<char>((at * 131 + writer * 29 + (at >> 9)) % 251);
}

// Writes the pattern until the volume refuses or `most` bytes are written. Gives the bytes that the
// writes reported, or `no_limit` when the file could not be made.
u32 fill_file(const char* path, u32 writer, soak::generator& random, u32 most)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        CHECK_EQ(errno, ENOSPC);
        return no_limit;
    }
    static char piece[24 * 1024];
    u32 written = write_until_full(
        fd, piece, sizeof piece, most, [&](u32) { return 1 + random.below(sizeof piece); },
        [&](u32 at) { return byte_of(writer, at); });
    CHECK_EQ(close(fd), 0);
    return written;
}

void report(u32 writer, u32 length, const char* path)
{
    char line[96];
    snprintf(line, sizeof line, "wrote %u %u %s", writer, length, path);
    NOTE(line);
}

void one_big_file(u32 writer, soak::generator& random)
{
    char path[32];
    snprintf(path, sizeof path, "/w%u", writer);
    char full[48];
    snprintf(full, sizeof full, "%s%s", volume, path);
    u32 written = fill_file(full, writer, random, no_limit);
    if (written != no_limit)
        report(writer, written, path);
}

// Small files in a directory of the writer's own until one of them does not get all its bytes or cannot
// be made; on a volume too large for that, one more file takes the rest.
void many_small_files(u32 writer, soak::generator& random)
{
    constexpr u32 most_files = 200;
    char folder[32];
    snprintf(folder, sizeof folder, "%s/d%u", volume, writer);
    if (mkdir(folder, 0755) < 0) {
        CHECK_EQ(errno, ENOSPC);
        return;
    }
    char path[48], full[64];
    for (u32 file = 0; file < most_files; file++) {
        snprintf(path, sizeof path, "/d%u/small file %u", writer, file);
        snprintf(full, sizeof full, "%s%s", volume, path);
        u32 wanted = random.below(3000);
        u32 written = fill_file(full, writer, random, wanted);
        if (written == no_limit)
            return;
        report(writer, written, path);
        if (written < wanted)
            return;
    }
    snprintf(path, sizeof path, "/d%u/rest of the volume", writer);
    snprintf(full, sizeof full, "%s%s", volume, path);
    u32 written = fill_file(full, writer, random, no_limit);
    if (written != no_limit)
        report(writer, written, path);
}

} // namespace

int main(int, char**, char**)
{
    soak::settings wanted = soak::read_settings();
    soak::volume_type type = soak::read_volume_type();
    soak::mount_volume(type, volume);
    for (u32 writer = 0; writer < u32(wanted.workers); writer++) {
        if (fork() != 0)
            continue;
        soak::generator random(wanted.seed + writer);
        if (random.one_in(3))
            many_small_files(writer, random);
        else
            one_big_file(writer, random);
        _exit(0);
    }
    for (long writer = 0; writer < wanted.workers; writer++) {
        int status = -1;
        CHECK_GT(waitpid(-1, &status, 0), 0);
        CHECK_EQ(status, 0);
    }
    statfs_record counts;
    if (CHECK_EQ(statfs(volume, &counts), 0))
        NOTE("free", counts.f_bfree);
    CHECK_EQ(umount(volume), 0);
    checks_done();
    for (;;)
        pause();
}
