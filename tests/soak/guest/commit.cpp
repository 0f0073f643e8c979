// Runs as init: commits across two files, as a database with an attached one does them, with a journal
// of the old contents for rolling back. A commit creates the journal and writes into it both files' old
// bytes, syncs it and its directory, writes and syncs both files, then deletes the journal and syncs the
// directory again. With "recover" in /etc/mode it is instead the next boot's recovery: a journal that is
// whole puts both files back as it holds them, and goes.
//
// Notes:
//     version VERSION LENGTH LENGTH   the sizes of the two files at that version
//     begun VERSION                   the commit that makes it has begun
//     committed VERSION               and is done: the journal's removal is synced
//     rolled back VERSION             the recovery put back the files of that version
// The files' bytes are the pattern of cut_workload.h, of 2 × VERSION for the first and one more for the
// second.
#include "cut_workload.h"

namespace {

using namespace cut;

constexpr u32 first_version = 1;
constexpr u32 last_version = 5;
constexpr u32 journal_magic = 0x6a726e6c;
constexpr u32 most_bytes = 16 * 1024;
constexpr const char* files[2] = {"/db/main.db", "/db/attached.db"};
constexpr const char* journal = "/db/main.db-journal";

u32 length_of(u32 version, int file)
{
    return file == 0 ? 1500 + version * 2711 % 9000 : 700 + version * 1733 % 6000;
}

u32 pattern_of(u32 version, int file)
{
    return 2 * version + static_cast<u32>(file);
}

struct journal_header {
    u32 magic, version, lengths[2], sum;
};

u32 sum_of(const char* bytes, u32 length)
{
    u32 sum = 2166136261u;
    for (u32 i = 0; i < length; i++)
        sum = (sum ^ static_cast<u8>(bytes[i])) * 16777619u;
    return sum;
}

// Reads what the file holds, up to the room given; -1 when it cannot be opened.
ssize_t read_whole(const char* path, char* into, u32 room)
{
    int fd = open(at(path), O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t length = 0;
    for (ssize_t got; length < ssize_t(room) && (got = read(fd, into + length, room - length)) > 0;)
        length += got;
    close(fd);
    return length;
}

// Puts the bytes in place of the file's, and syncs them.
void overwrite(const char* path, const char* bytes, u32 length)
{
    int fd = open(at(path), O_CREAT | O_WRONLY, 0644);
    CHECK_GE(fd, 0);
    CHECK_EQ(write(fd, bytes, length), ssize_t(length));
    CHECK_EQ(ftruncate(fd, length), 0);
    sync_file(fd);
    close(fd);
}

void write_version(u32 version, int file)
{
    static char bytes[most_bytes];
    u32 length = length_of(version, file);
    for (u32 i = 0; i < length; i++)
        bytes[i] = byte_of(pattern_of(version, file), i);
    overwrite(files[file], bytes, length);
}

void commit(u32 version)
{
    static char old[2 * most_bytes];
    say("begun %u", version);
    journal_header header = {journal_magic, version - 1, {}, 0};
    u32 used = 0;
    for (int file = 0; file < 2; file++) {
        ssize_t length = read_whole(files[file], old + used, most_bytes);
        CHECK_EQ(length, ssize_t(length_of(version - 1, file)));
        header.lengths[file] = length < 0 ? 0 : u32(length);
        used += header.lengths[file];
    }
    header.sum = sum_of(old, used);
    int fd = open(at(journal), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    CHECK_GE(fd, 0);
    CHECK_EQ(write(fd, &header, sizeof header), ssize_t(sizeof header));
    CHECK_EQ(write(fd, old, used), ssize_t(used));
    sync_file(fd);
    close(fd);
    sync_directory("/db");
    for (int file = 0; file < 2; file++)
        write_version(version, file);
    CHECK_EQ(unlink(at(journal)), 0);
    if (sync_directory("/db"))
        say("committed %u", version);
}

void work()
{
    for (u32 version = first_version; version <= last_version; version++)
        say("version %u %u %u", version, length_of(version, 0), length_of(version, 1));
    CHECK_EQ(mkdir(at("/db"), 0755), 0);
    sync_directory("/");
    for (int file = 0; file < 2; file++)
        write_version(first_version, file);
    if (sync_directory("/db"))
        say("committed %u", first_version);
    for (u32 version = first_version + 1; version <= last_version; version++)
        commit(version);
}

// A journal that is not whole was never synced, so the files were not touched yet.
void recover()
{
    static char bytes[sizeof(journal_header) + 2 * most_bytes];
    ssize_t length = read_whole(journal, bytes, sizeof bytes);
    if (length < 0)
        return;
    journal_header header;
    memcpy(&header, bytes, length < ssize_t(sizeof header) ? size_t(length) : sizeof header);
    const char* old = bytes + sizeof header;
    bool whole = length >= ssize_t(sizeof header) && header.magic == journal_magic &&
                 header.lengths[0] <= most_bytes && header.lengths[1] <= most_bytes &&
                 u32(length) == sizeof header + header.lengths[0] + header.lengths[1] &&
                 header.sum == sum_of(old, header.lengths[0] + header.lengths[1]);
    if (whole) {
        overwrite(files[0], old, header.lengths[0]);
        overwrite(files[1], old + header.lengths[0], header.lengths[1]);
        say("rolled back %u", header.version);
    }
    CHECK_EQ(unlink(at(journal)), 0);
    sync_directory("/db");
}

bool recovering()
{
    char mode[16] = {};
    int fd = open("/etc/mode", O_RDONLY);
    if (fd < 0)
        return false;
    read(fd, mode, sizeof mode - 1);
    close(fd);
    return strncmp(mode, "recover", 7) == 0;
}

} // namespace

int main(int, char**, char**)
{
    start();
    if (recovering())
        recover();
    else
        work();
    finish();
}
