// A read-only mount used as a reader would: the volume's counts asked for, every directory listed and
// every file read to its end, twice over two mounts. The scenario notes any sector written meanwhile.
// The options are in /options.
#include <kavro/abi/dirent.h>
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/whole_file.h>

#include "fat_guest.h"

namespace {

// Files and directories seen, and the bytes read from the files.
struct tally {
    int files = 0;
    int directories = 0;
    long bytes = 0;
};

void read_to_end(const char* path, tally& seen)
{
    static char buffer[8192];
    int fd = open(path, O_RDONLY);
    if (!CHECK_GE(fd, 0))
        return NOTE(path);
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        seen.bytes += got;
    CHECK_EQ(got, 0);
    CHECK_EQ(close(fd), 0);
    seen.files++;
}

void walk(const char* path, tally& seen)
{
    int fd = open(path, O_RDONLY);
    if (!CHECK_GE(fd, 0))
        return NOTE(path);
    seen.directories++;
    // Each directory reads into its own buffer: the walk goes down before the listing ends.
    char buffer[1024];
    int length;
    while ((length = getdents(fd, reinterpret_cast<dirent_record*>(buffer), sizeof buffer)) > 0) {
        for (int at = 0; at < length;) {
            auto* record = reinterpret_cast<dirent_record*>(buffer + at);
            at += record->d_reclen;
            if (!strcmp(record->d_name, ".") || !strcmp(record->d_name, ".."))
                continue;
            char inner[512];
            snprintf(inner, sizeof inner, "%s/%s", path, record->d_name);
            stat_record status;
            if (!CHECK_EQ(stat(inner, &status), 0)) {
                NOTE(inner);
                continue;
            }
            if (S_ISDIR(status.st_mode))
                walk(inner, seen);
            else
                read_to_end(inner, seen);
        }
    }
    CHECK_EQ(length, 0);
    close(fd);
}

} // namespace

int main(int, char**, char**)
{
    static char options[4096];
    CHECK_GE(read_whole("/options", options), 0);
    for (int round = 0; round < 2; round++) {
        if (!CHECK_EQ(mount("/dev/hda", "/mnt", "vfat", MS_MGC_VAL | MS_RDONLY, options), 0))
            break;
        statfs_record counts;
        CHECK_EQ(statfs("/mnt", &counts), 0);
        CHECK_LE(counts.f_bfree, counts.f_blocks);
        tally seen;
        walk("/mnt", seen);
        CHECK_GT(seen.files, 0);
        CHECK(failed_with(open("/mnt/new file", O_WRONLY | O_CREAT, 0644), EROFS));
        CHECK_EQ(statfs("/mnt", &counts), 0);
        if (round == 0) {
            NOTE("clusters", counts.f_blocks);
            NOTE("free", counts.f_bfree);
            // Counted as fsck.fat counts them: directories too, but not the root.
            NOTE("files", seen.files + seen.directories - 1);
        }
        CHECK_EQ(umount("/mnt"), 0);
    }
    sync();
    checks_done();
    for (;;)
        pause();
}
