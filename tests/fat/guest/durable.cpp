// What a careful program does to keep its files, on the volume of the second drive: replacing a file
// safely, renaming and moving with fsync of the directories, cutting short and removing files, making and
// growing directories, and filling the volume until it refuses. Each fsync that the scenario may rely on
// is followed by a note. The scenario cuts the power once the checks are done, or at a sector write of
// its choice, and judges the disk. /mode says which: "replace", "swap", "remove", "mkdir", "grow",
// "across" (long names that cross sectors), "straddle" (files growing across FAT12 entries that span two
// sectors), or "fill N" with N writers at once.
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>
#include <support/whole_file.h>

#include "fat_guest.h"

namespace {

using fat_guest::mount_with;

char pattern_byte(u32 position, u32 salt)
{
    return static_cast<char>((position * 31 + salt) & 0xff);
}

void fill_pattern(char* buffer, u32 from, u32 length, u32 salt)
{
    for (u32 i = 0; i < length; i++)
        buffer[i] = pattern_byte(from + i, salt);
}

char buffer[16384];

// Writes the file whole and fsyncs it before closing.
void write_synced(const char* path, u32 length, u32 salt)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!CHECK_GE(fd, 0))
        return NOTE(path);
    for (u32 done = 0; done < length;) {
        u32 piece = length - done < sizeof buffer ? length - done : sizeof buffer;
        fill_pattern(buffer, done, piece, salt);
        CHECK_EQ(write(fd, buffer, piece), static_cast<ssize_t>(piece));
        done += piece;
    }
    CHECK_EQ(fsync(fd), 0);
    CHECK_EQ(close(fd), 0);
}

void fsync_directory(const char* path)
{
    int fd = open(path, O_RDONLY);
    if (!CHECK_GE(fd, 0))
        return NOTE(path);
    if (!CHECK_EQ(fsync(fd), 0))
        NOTE(path);
    close(fd);
}

// The file holds `length` bytes of the pattern, and no more.
bool holds_pattern(const char* path, u32 length, u32 salt)
{
    int fd = open(path, O_RDONLY);
    if (!CHECK_GE(fd, 0)) {
        NOTE(path);
        return false;
    }
    bool ok = true;
    u32 at = 0;
    for (ssize_t got; ok && (got = read(fd, buffer, sizeof buffer)) > 0; at += static_cast<u32>(got))
        for (ssize_t i = 0; i < got && ok; i++)
            if (buffer[i] != pattern_byte(at + static_cast<u32>(i), salt)) {
                NOTE(path, at + static_cast<u32>(i));
                ok = CHECK_EQ(buffer[i], pattern_byte(at + static_cast<u32>(i), salt));
            }
    close(fd);
    if (!CHECK_EQ(at, length))
        NOTE(path);
    return ok && at == length;
}

// Another file grows, unsynced.
void grow_other()
{
    int other = open("/mnt/other", O_WRONLY | O_APPEND);
    CHECK_EQ(write(other, buffer, 3000), 3000);
    close(other);
}

// A rename between the root and "sub", with both directories synced after it.
void move_synced(const char* from, const char* to)
{
    CHECK_EQ(rename(from, to), 0);
    fsync_directory("/mnt/sub");
    fsync_directory("/mnt");
}

// The tools made old.bin (5000 bytes) and data (3000), "sub", and "sub/moved dir" holding inner.bin.
void replace_and_move()
{
    write_synced("/mnt/data.new", 7000, 2);
    CHECK_EQ(rename("/mnt/data.new", "/mnt/data"), 0);
    fsync_directory("/mnt");

    move_synced("/mnt/old.bin", "/mnt/sub/Moved File.bin");

    move_synced("/mnt/sub/moved dir", "/mnt/moved here");
    CHECK(holds_pattern("/mnt/data", 7000, 2));
}

// Files written and synced while two other programs keep writing to the volume, one appending to a file
// and one rewriting the same blocks over and over: their busy pages must not make a sync fail.
void sync_beside_busy_writers()
{
    static char noise[4096];
    pid_t writers[2] = {};
    for (int i = 0; i < 2; i++) {
        writers[i] = fork();
        if (writers[i] != 0)
            continue;
        memset(noise, 'w' + i, sizeof noise);
        int fd = open(i ? "/mnt/rewritten" : "/mnt/appended", O_WRONLY | O_CREAT, 0644);
        // The appender starts again from nothing every 256 KB, so that it keeps taking new clusters.
        for (u32 round = 0;; round++) {
            if (round % 64 == 0 && !i)
                ftruncate(fd, 0);
            lseek(fd, i ? (round % 64) * sizeof noise : 0, i ? SEEK_SET : SEEK_END);
            write(fd, noise, sizeof noise);
        }
    }
    char path[32];
    for (u32 round = 0; round < 12; round++) {
        snprintf(path, sizeof path, "/mnt/synced%u", round);
        write_synced(path, 3000 + round * 700, round);
    }
    fsync_directory("/mnt");
    for (pid_t writer : writers) {
        CHECK_EQ(kill(writer, SIGKILL), 0);
        CHECK_EQ(waitpid(writer, nullptr, 0), writer);
    }
}

// The safe way to replace a file that the tools made, then a move of it to another directory.
void swap_data()
{
    write_synced("/mnt/data.new", 7000, 2);
    // Another file grows meanwhile: the FAT is dirty before the directory is.
    grow_other();
    CHECK_EQ(rename("/mnt/data.new", "/mnt/data"), 0);
    fsync_directory("/mnt");
    NOTE("replaced");
    move_synced("/mnt/data", "/mnt/sub/kept");
    NOTE("moved");
}

// Files that the tools made, cut short and removed while another grows.
void cut_and_remove()
{
    grow_other();
    CHECK_EQ(unlink("/mnt/gone"), 0);
    CHECK_EQ(truncate("/mnt/short", 1000), 0);
    int fd = open("/mnt/short", O_RDONLY);
    CHECK_EQ(fsync(fd), 0);
    close(fd);
    fsync_directory("/mnt");
    NOTE("removed");
}

// New directories, empty and with a file, in the root and below: each parent synced after the mkdir.
void make_directories()
{
    CHECK_EQ(mkdir("/mnt/empty", 0755), 0);
    fsync_directory("/mnt");
    CHECK_EQ(mkdir("/mnt/sub/made", 0755), 0);
    write_synced("/mnt/sub/made/inside.bin", 5000, 3);
    fsync_directory("/mnt/sub/made");
    fsync_directory("/mnt/sub");
    CHECK_EQ(mkdir("/mnt/sub/made/deeper", 0755), 0);
    fsync_directory("/mnt/sub/made");
}

// A new directory, then a directory that grows by a cluster, each synced: on a volume whose free clusters
// hold old entries, which must never come to light.
void make_and_grow()
{
    CHECK_EQ(mkdir("/mnt/sub/new", 0755), 0);
    fsync_directory("/mnt/sub");
    NOTE("made");
    for (int i = 0; i < 20; i++) {
        char path[32];
        snprintf(path, sizeof path, "/mnt/sub/f%d", i);
        int fd = open(path, O_WRONLY | O_CREAT, 0644);
        CHECK_GE(fd, 0);
        close(fd);
    }
    fsync_directory("/mnt/sub");
    NOTE("grown");
}

// Long names whose entries cross from one sector of the root into the next: one removed, one renamed to
// a longer name, one made where the removed one was.
void names_across_sectors()
{
    CHECK_EQ(unlink("/mnt/long name number 06.txt"), 0);
    fsync_directory("/mnt");
    NOTE("removed");
    CHECK_EQ(rename("/mnt/long name number 11.txt", "/mnt/long name number 11, renamed to a longer one.txt"),
             0);
    fsync_directory("/mnt");
    NOTE("renamed");
    write_synced("/mnt/a new long name here.txt", 700, 9);
    fsync_directory("/mnt");
    NOTE("created");
}

// Sizes of each writer's writes: whole pages, and sizes that end inside pages and clusters.
constexpr u32 chunk_sizes[] = {4096, 3000, 1543, 10000};

u32 salt_of(int writer)
{
    return 17 * static_cast<u32>(writer) + 3;
}

void file_name(char* path, int writer)
{
    strcpy(path, "/mnt/fill0");
    path[9] = static_cast<char>('0' + writer);
}

// Writes until the volume refuses; gives the bytes that the writes reported.
u32 fill(int writer)
{
    char path[16];
    file_name(path, writer);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!CHECK_GE(fd, 0))
        return 0;
    u32 chunk = chunk_sizes[writer % 4];
    u32 done = 0;
    for (;;) {
        fill_pattern(buffer, done, chunk, salt_of(writer));
        ssize_t wrote = write(fd, buffer, chunk);
        if (wrote <= 0) {
            CHECK_EQ(errno, ENOSPC);
            break;
        }
        done += static_cast<u32>(wrote);
        if (static_cast<u32>(wrote) < chunk)
            break;
    }
    CHECK_EQ(close(fd), 0);
    return done;
}

// The free count that the volume reports is one that it can have.
void check_counts()
{
    statfs_record counts;
    CHECK_EQ(statfs("/mnt", &counts), 0);
    CHECK_GT(counts.f_blocks, 0u);
    CHECK_LE(counts.f_bfree, counts.f_blocks);
}

void fill_with(int writers)
{
    check_counts();
    int reports[2];
    CHECK_EQ(pipe(reports), 0);
    for (int writer = 0; writer < writers; writer++) {
        if (fork() == 0) {
            // One write each, so that the reports of the writers don't interleave.
            u32 report[2] = {static_cast<u32>(writer), fill(writer)};
            write(reports[1], report, sizeof report);
            _exit(0);
        }
    }
    close(reports[1]);
    u32 totals[10] = {};
    for (int i = 0; i < writers; i++) {
        u32 report[2];
        CHECK_EQ(read(reports[0], report, sizeof report), static_cast<ssize_t>(sizeof report));
        if (report[0] < static_cast<u32>(writers))
            totals[report[0]] = report[1];
    }
    for (int i = 0; i < writers; i++) {
        int status = -1;
        CHECK_GT(wait(&status), 0);
        CHECK_EQ(status, 0);
    }
    // Read back from the disk, not from the caches.
    CHECK_EQ(umount("/mnt"), 0);
    CHECK_EQ(mount_with(""), 0);
    check_counts();
    for (int writer = 0; writer < writers; writer++) {
        char path[16];
        file_name(path, writer);
        CHECK_GT(totals[writer], 0u);
        NOTE("writer", writer);
        holds_pattern(path, totals[writer], salt_of(writer));
    }
}

// Two files grow by a cluster at a time, in turn, each append synced: the tools have left them the free
// clusters around the 12-bit entries that begin in one FAT sector and end in the next.
void grow_across_fat_sectors()
{
    statfs_record counts;
    CHECK_EQ(statfs("/mnt", &counts), 0);
    u32 cluster = counts.f_bsize;
    u32 lengths[2] = {};
    for (int round = 0; round < 9; round++) {
        int which = round % 2;
        const char* path = which ? "/mnt/grow_b" : "/mnt/grow_a";
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
        fill_pattern(buffer, lengths[which], cluster, 10 + which);
        CHECK_EQ(write(fd, buffer, cluster), static_cast<ssize_t>(cluster));
        lengths[which] += cluster;
        bool synced = CHECK_EQ(fsync(fd), 0);
        close(fd);
        if (round < 2)
            fsync_directory("/mnt");
        if (synced) {
            char note[32];
            snprintf(note, sizeof note, "%c %u", which ? 'b' : 'a', lengths[which]);
            NOTE(note);
        }
    }
}

} // namespace

int main(int, char**, char**)
{
    char mode[32] = {};
    CHECK_GT(read_whole("/mode", mode), 0);
    CHECK_EQ(mount_with(""), 0);
    if (!strcmp(mode, "replace"))
        replace_and_move();
    else if (!strcmp(mode, "mkdir"))
        make_directories();
    else if (!strcmp(mode, "grow"))
        make_and_grow();
    else if (!strcmp(mode, "swap"))
        swap_data();
    else if (!strcmp(mode, "remove"))
        cut_and_remove();
    else if (!strcmp(mode, "across"))
        names_across_sectors();
    else if (!strcmp(mode, "busy"))
        sync_beside_busy_writers();
    else if (!strcmp(mode, "straddle"))
        grow_across_fat_sectors();
    else if (!strncmp(mode, "fill ", 5))
        fill_with(mode[5] - '0');
    else
        CHECK(!"a known mode");
    if (!strncmp(mode, "fill ", 5))
        CHECK_EQ(umount("/mnt"), 0);
    checks_done();
    for (;;)
        pause();
}
