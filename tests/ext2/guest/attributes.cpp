// Reads the inodes of the second disk, which have blocks of extended attributes that the kernel keeps but
// does not read, removes them one by one and then fills the volume. The disk is unmounted after each step,
// and a note says which step it was, so that the scenario can judge the volume in between.
//
// /expected lists the inodes, one a line: "link PATH TARGET" or "file PATH CONTENTS", paths on the disk.
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/fill_file.h>

namespace {

constexpr int most_inodes = 8;

struct expected_inode {
    bool link;
    char path[64];
    const char* contents;
};

expected_inode inodes[most_inodes];
int inode_count;

// Cuts the line at its next blank, and gives what follows.
char* next_word(char* line)
{
    char* blank = strchr(line, ' ');
    if (!blank)
        return nullptr;
    *blank = 0;
    return blank + 1;
}

bool read_expected()
{
    static char text[4096];
    if (!CHECK_GT(read_small_file("/expected", text, sizeof text), 0))
        return false;
    for (char* line = text; *line && inode_count < most_inodes;) {
        char* end = strchr(line, '\n');
        if (!CHECK(end != nullptr))
            return false;
        *end = 0;
        char* path = next_word(line);
        char* contents = path ? next_word(path) : nullptr;
        if (!CHECK(contents != nullptr))
            return false;
        expected_inode& each = inodes[inode_count++];
        each.link = strcmp(line, "link") == 0;
        strcpy(each.path, "/mnt");
        strcat(each.path, path);
        each.contents = contents;
        line = end + 1;
    }
    return CHECK_GT(inode_count, 0);
}

bool mount_disk()
{
    return CHECK_EQ(mount("/dev/hda", "/mnt", "ext2", MS_MGC_VAL, nullptr), 0);
}

void unmount_disk(const char* step, long number = -1)
{
    CHECK_EQ(umount("/mnt"), 0);
    if (number < 0)
        NOTE(step);
    else
        NOTE(step, number);
}

void check_contents(const expected_inode& each)
{
    static char found[256];
    long length = strlen(each.contents);
    stat_record status;
    CHECK_EQ(lstat(each.path, &status), 0);
    if (each.link) {
        CHECK(S_ISLNK(status.st_mode));
        CHECK_EQ(readlink(each.path, found, sizeof found), length);
    } else {
        CHECK(S_ISREG(status.st_mode));
        int fd = open(each.path, O_RDONLY);
        CHECK_GE(fd, 0);
        CHECK_EQ(read(fd, found, sizeof found), length);
        close(fd);
    }
    CHECK_EQ(memcmp(found, each.contents, length), 0);
}

void fill_disk()
{
    int fd = open("/mnt/fill", O_WRONLY | O_CREAT, 0644);
    CHECK_GE(fd, 0);
    static char piece[4096];
    u32 written = write_until_full(
        fd, piece, sizeof piece, ~0u, [](u32) { return sizeof piece; },
        [](u32 at) { return char(at % 251); });
    CHECK_GT(written, 0u);
    CHECK_EQ(close(fd), 0);
}

} // namespace

int main(int, char**, char**)
{
    if (read_expected() && mount_disk()) {
        for (int i = 0; i < inode_count; i++)
            check_contents(inodes[i]);
        unmount_disk("read");
        for (int i = 0; i < inode_count && mount_disk(); i++) {
            CHECK_EQ(unlink(inodes[i].path), 0);
            unmount_disk("removed", i);
        }
        if (mount_disk()) {
            fill_disk();
            unmount_disk("filled");
        }
    }
    checks_done();
    for (;;)
        pause();
}
