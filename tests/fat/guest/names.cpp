// Names both ways: the guest makes long names, aliases and names in UTF-8 or with escapes, which the
// scenario lists and reads with the tools; and it finds the names that the tools made, by their long
// names and by their aliases. The volume is mounted three times: with "utf8", with "uni_xlate" and plain.
#include <kavro/abi/dirent.h>
#include <kavro/abi/fat.h>
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>

#include "fat_guest.h"

namespace {

using fat_guest::holds;
using fat_guest::lists;
using fat_guest::mount_with;

bool make_file(const char* path, const char* contents)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
        NOTE(path, errno);
        return false;
    }
    bool ok = write(fd, contents, strlen(contents)) == static_cast<ssize_t>(strlen(contents));
    close(fd);
    return ok;
}

void names_in_utf8()
{
    CHECK_EQ(mount_with("utf8"), 0);
    CHECK(make_file("/mnt/thirteen_char", "13"));
    CHECK(make_file("/mnt/fourteen_chars", "14"));
    static char longest[300];
    strcpy(longest, "/mnt/");
    for (int i = 0; i < 250; i++)
        longest[5 + i] = static_cast<char>('a' + i % 26);
    strcpy(longest + 255, ".data");
    CHECK(make_file(longest, "255"));
    CHECK(holds(longest, "255"));
    strcpy(longest + 255, ".datax");
    CHECK_EQ(open(longest, O_WRONLY | O_CREAT, 0644), -1);

    char name[64];
    for (int i = 1; i <= 12; i++) {
        snprintf(name, sizeof name, "/mnt/Collision Name %02d.txt", i);
        CHECK(make_file(name, name + 5));
    }
    CHECK(holds("/mnt/collis~1.txt", "Collision Name 01.txt"));
    CHECK(holds("/mnt/COLLIS~9.TXT", "Collision Name 09.txt"));

    // By its alias while it is open under its long name, and the other way round.
    int fd = open("/mnt/Collision Name 03.txt", O_RDWR);
    CHECK_GE(fd, 0);
    CHECK(holds("/mnt/collis~3.txt", "Collision Name 03.txt"));
    CHECK_EQ(write(fd, "C", 1), 1);
    CHECK(holds("/mnt/COLLIS~3.txt", "Collision Name 03.txt"));
    close(fd);
    stat_record by_long, by_alias;
    CHECK_EQ(stat("/mnt/Collision Name 05.txt", &by_long), 0);
    CHECK_EQ(stat("/mnt/collis~5.txt", &by_alias), 0);
    CHECK_EQ(by_long.st_ino, by_alias.st_ino);

    const char* refused[] = {"/mnt/con",
                             "/mnt/aux.txt",
                             "/mnt/COM1",
                             "/mnt/lpt9.doc",
                             "/mnt/a*b",
                             "/mnt/ends in blank ",
                             "/mnt/...",
                             "/mnt/bad\xff\xfe.txt",
                             "/mnt/\xf0\x9f\x98\x80.txt"};
    for (const char* path : refused)
        if (!CHECK(failed_with(open(path, O_WRONLY | O_CREAT, 0644), EINVAL)))
            NOTE(path);
    CHECK(make_file("/mnt/comma.txt", "not reserved"));

    CHECK(make_file("/mnt/caf\xc3\xa9 \xc3\xbcnic\xc3\xb6"
                    "de.txt",
                    "latin"));
    CHECK(make_file("/mnt/\xe2\x82\xac"
                    "uro.txt",
                    "euro"));
    CHECK(holds("/mnt/host made \xc3\xa9t\xc3\xa9.txt", "from the host"));
    // Case is folded through the table of the program's side, which knows no UTF-8: only ASCII folds.
    CHECK(holds("/mnt/HOST MADE \xc3\xa9t\xc3\xa9.TXT", "from the host"));
    CHECK(holds("/mnt/hostma~1.txt", "from the host"));
    CHECK(lists("/mnt", "host made \xc3\xa9t\xc3\xa9.txt"));
    CHECK(lists("/mnt", "fourteen_chars"));

    // Both names of one entry at a time.
    static fat_dirent_record records[2];
    fd = open("/mnt/sub", O_RDONLY);
    CHECK_GE(fd, 0);
    bool seen = false, accents_seen = false;
    for (int i = 0; i < 8; i++) {
        CHECK_GE(ioctl(fd, VFAT_IOCTL_READDIR_BOTH, reinterpret_cast<long>(records)), 0);
        if (records[0].d_reclen == 0)
            break;
        if (strcmp(records[1].d_name, "Inner Long Name.txt") == 0) {
            seen = true;
            CHECK_EQ(strcmp(records[0].d_name, "innerl~1.txt"), 0);
            CHECK_EQ(records[1].d_reclen, 19);
        }
        // A long name of more bytes than the record holds is cut before a whole character.
        if (static_cast<u8>(records[1].d_name[0]) == 0xc3) {
            accents_seen = true;
            CHECK_EQ(records[1].d_reclen, 254);
            CHECK_EQ(strlen(records[1].d_name), 254u);
        }
    }
    CHECK(seen);
    CHECK(accents_seen);
    close(fd);
    CHECK_EQ(umount("/mnt"), 0);
}

void names_with_escapes()
{
    CHECK_EQ(mount_with("uni_xlate"), 0);
    CHECK(lists("/mnt", ":20acuro.txt"));
    CHECK(holds("/mnt/:20acuro.txt", "euro"));
    CHECK(make_file("/mnt/x:00e9", "escaped"));
    const char* refused[] = {"/mnt/:00e", "/mnt/:00zz", "/mnt/a:002fb", "/mnt/a:0000b"};
    for (const char* path : refused)
        if (!CHECK(failed_with(open(path, O_WRONLY | O_CREAT, 0644), EINVAL)))
            NOTE(path);
    CHECK_EQ(umount("/mnt"), 0);
}

void names_plain()
{
    CHECK_EQ(mount_with(""), 0);
    // Without a table for the program's side, a character outside Latin-1 is shown as a question mark.
    CHECK(lists("/mnt", "?uro.txt"));
    CHECK(holds("/mnt/caf\xe9 \xfcnic\xf6"
                "de.txt",
                "latin"));
    CHECK(holds("/mnt/README.TXT", "readme"));
    CHECK(holds("/mnt/readme.txt", "readme"));
    CHECK_EQ(umount("/mnt"), 0);
}

// Case-sensitive lookups; a name whose short form is taken; a directory in use.
void names_posix()
{
    CHECK_EQ(mount_with("posix"), 0);
    CHECK(holds("/mnt/comma.txt", "not reserved"));
    CHECK(failed_with(open("/mnt/COMMA.TXT", O_RDONLY), ENOENT));
    CHECK(failed_with(open("/mnt/Comma.txt", O_WRONLY | O_CREAT, 0644), EEXIST));
    CHECK_EQ(mkdir("/mnt/busy", 0755), 0);
    CHECK_EQ(chdir("/mnt/busy"), 0);
    CHECK(failed_with(rmdir("/mnt/busy"), EBUSY));
    CHECK_EQ(chdir("/"), 0);
    CHECK_EQ(rmdir("/mnt/busy"), 0);
    CHECK_EQ(umount("/mnt"), 0);
}

} // namespace

int main(int, char**, char**)
{
    names_in_utf8();
    names_with_escapes();
    names_plain();
    names_posix();
    sync();
    checks_done();
    for (;;)
        pause();
}
