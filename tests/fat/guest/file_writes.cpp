// Writes whose cost the scenario counts at the drive, each between a note and the same note with " done":
// a file written in order and synced, a save that writes a new version, syncs it and renames it over the
// old one, a large file removed before a new one is written and synced, and commits as a database makes
// them, with a journal of the old pages and with a log of the new ones. The volume of the second drive is
// of the type that /type names.
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/whole_file.h>

namespace {

char piece[20480];

void write_synced(const char* path, u32 pieces, u32 size)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHECK_GE(fd, 0);
    for (u32 i = 0; i < pieces; i++)
        CHECK_EQ(write(fd, piece, size), static_cast<ssize_t>(size));
    CHECK_EQ(fsync(fd), 0);
    CHECK_EQ(close(fd), 0);
}

void sync_directory(const char* path)
{
    int fd = open(path, O_RDONLY);
    CHECK_EQ(fsync(fd), 0);
    close(fd);
}

constexpr u32 page_size = 4096;
constexpr u32 commits = 16;

void write_page(int fd, u32 page)
{
    CHECK_EQ(pwrite(fd, piece, page_size, static_cast<off_t>(page) * page_size),
             static_cast<ssize_t>(page_size));
}

// Each commit changes three pages of a database of 16 pages and one of a second one of 8: the old pages
// go to a journal, synced with its directory, before the new ones are written and synced, and the
// journal's removal ends the commit.
void commit_with_journal()
{
    int main_db = open("/mnt/main.db", O_RDWR | O_CREAT, 0644);
    int attached = open("/mnt/attached.db", O_RDWR | O_CREAT, 0644);
    for (u32 commit = 0; commit < commits; commit++) {
        int journal = open("/mnt/main.db-journal", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (u32 page = 0; page < 4; page++)
            write_page(journal, page);
        CHECK_EQ(fsync(journal), 0);
        CHECK_EQ(close(journal), 0);
        sync_directory("/mnt");
        for (u32 page = 0; page < 3; page++)
            write_page(main_db, (commit * 5 + page * 3) % 16);
        write_page(attached, commit % 8);
        CHECK_EQ(fsync(main_db), 0);
        CHECK_EQ(fsync(attached), 0);
        CHECK_EQ(unlink("/mnt/main.db-journal"), 0);
        sync_directory("/mnt");
    }
    close(main_db);
    close(attached);
}

// Each commit appends its three new pages to a log and syncs it; every fourth copies the log's pages into
// the database, syncs it and starts the log again.
void commit_with_log()
{
    int db = open("/mnt/logged.db", O_RDWR | O_CREAT, 0644);
    int log = open("/mnt/logged.db-wal", O_RDWR | O_CREAT | O_TRUNC, 0644);
    u32 frames = 0;
    for (u32 commit = 0; commit < commits; commit++) {
        for (u32 page = 0; page < 3; page++)
            write_page(log, frames++);
        CHECK_EQ(fsync(log), 0);
        if (commit % 4 == 3) {
            for (u32 page = 0; page < 12; page++)
                write_page(db, (commit + page * 5) % 16);
            CHECK_EQ(fsync(db), 0);
            CHECK_EQ(ftruncate(log, 0), 0);
            CHECK_EQ(fsync(log), 0);
            frames = 0;
        }
    }
    close(log);
    close(db);
}

} // namespace

int main(int, char**, char**)
{
    char type[16] = {};
    CHECK_GT(read_whole("/type", type), 0);
    static char options[4096];
    CHECK_EQ(mount("/dev/hda", "/mnt", type, MS_MGC_VAL, options), 0);
    for (size_t i = 0; i < sizeof piece; i++)
        piece[i] = static_cast<char>(i * 7 + 3);

    NOTE("sequential");
    write_synced("/mnt/sequential", 16, 16384);
    NOTE("sequential done");

    NOTE("save");
    write_synced("/mnt/doc.new", 4, 16384);
    CHECK_EQ(rename("/mnt/doc.new", "/mnt/doc"), 0);
    sync_directory("/mnt");
    NOTE("save done");

    NOTE("unlink");
    CHECK_EQ(unlink("/mnt/big"), 0);
    write_synced("/mnt/after", 30, sizeof piece);
    NOTE("unlink done");

    NOTE("journal");
    commit_with_journal();
    NOTE("journal done");

    NOTE("log");
    commit_with_log();
    NOTE("log done");

    CHECK_EQ(umount("/mnt"), 0);
    checks_done();
    for (;;)
        pause();
}
