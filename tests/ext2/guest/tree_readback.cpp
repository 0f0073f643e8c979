// Reads back a tree that the host put on the volume, against the manifest it left beside it: each name's
// type, mode, owner, size, time and contents, and each directory's listing. Then removes the whole tree.
//
// A manifest line is "KIND PATH MODE UID GID SIZE MTIME SUM [TARGET]", KIND being f, d or l; a
// directory's SIZE is its number of entries, a file's SUM the FNV-1a hash of its bytes.
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

// Checks a directory tree against its manifest and then deletes it. The manifest is read into one
// static buffer and cut up in place, so the parsed lines point into that buffer, which must stay
// untouched until the end. Each line is then compared with what lstat, the file's bytes, the
// directory's listing or the link's text give. Removal walks the lines backwards, so the manifest
// must name a directory before anything inside it.
constexpr const char* manifest_path = "/tree/MANIFEST";

struct line {
    char kind;
    char* path;
    u32 mode, uid, gid;
    u64 size;
    u32 mtime, sum;
    char* target;
};

char manifest[32768];
line lines[256];
int line_count;

// Ends the word in place by overwriting the space or newline after it, then steps past that. The
// last word of a line therefore leaves the cursor on the next line. At the end of the text the
// word is empty.
char* next_word(char*& cursor)
{
    while (*cursor == ' ')
        cursor++;
    char* word = cursor;
    while (*cursor && *cursor != ' ' && *cursor != '\n')
        cursor++;
    if (*cursor)
        *cursor++ = '\0';
    return word;
}

u64 number(char*& cursor)
{
    u64 value = 0;
    // Decimal only, so a mode of 0644 stands in the manifest as 420: 4, then 42, then 420. An
    // empty word gives 0.
    for (char* word = next_word(cursor); *word; word++)
        value = value * 10 + (*word - '0');
    return value;
}

void read_manifest()
{
    int fd = open(manifest_path, O_RDONLY);
    CHECK_GE(fd, 0);
    // The last byte is never read into, so it stays zero and ends the text for the parser.
    long length = read(fd, manifest, sizeof(manifest) - 1);
    CHECK_GT(length, 0);
    close(fd);
    char* cursor = manifest;
    while (*cursor && line_count < 256) {
        line& each = lines[line_count++];
        each.kind = *next_word(cursor);
        each.path = next_word(cursor);
        each.mode = static_cast<u32>(number(cursor));
        each.uid = static_cast<u32>(number(cursor));
        each.gid = static_cast<u32>(number(cursor));
        each.size = number(cursor);
        each.mtime = static_cast<u32>(number(cursor));
        each.sum = static_cast<u32>(number(cursor));
        // Only a link has this word. For other kinds the cursor is already on the next line, and
        // reading on would swallow its KIND.
        each.target = each.kind == 'l' ? next_word(cursor) : nullptr;
        while (*cursor == '\n')
            cursor++;
    }
}

u32 hash_of_file(const char* path, u64& length)
{
    static char buffer[4096];
    u32 hash = 2166136261u;
    length = 0;
    int fd = open(path, O_RDONLY | O_LARGEFILE);
    CHECK_GE(fd, 0);
    long got;
    while ((got = read(fd, buffer, sizeof(buffer))) > 0) {
        for (long i = 0; i < got; i++)
            hash = (hash ^ static_cast<u8>(buffer[i])) * 16777619u;
        length += got;
    }
    CHECK_EQ(got, 0);
    close(fd);
    return hash;
}

int entries_in(const char* path)
{
    static char buffer[4096];
    int fd = open(path, O_RDONLY);
    CHECK_GE(fd, 0);
    int count = 0;
    int got;
    while ((got = getdents(fd, reinterpret_cast<dirent_record*>(buffer), sizeof(buffer))) > 0) {
        for (int at = 0; at < got;) {
            auto* entry = reinterpret_cast<dirent_record*>(buffer + at);
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                count++;
            // Records vary in length, so only d_reclen leads to the next one.
            at += entry->d_reclen;
        }
    }
    CHECK_EQ(got, 0);
    close(fd);
    return count;
}

bool check_line(const line& each)
{
    stat_record status{};
    // Without a status there is nothing to compare, so this failure alone ends the check early;
    // the later ones add up through &=, which still runs every check.
    if (!CHECK_EQ(lstat(each.path, &status), 0))
        return false;
    bool sound = CHECK_EQ(status.st_mode & 07777, each.mode);
    sound &= CHECK_EQ(status.st_uid, each.uid);
    sound &= CHECK_EQ(status.st_gid, each.gid);
    sound &= CHECK_EQ(static_cast<u32>(status.st_mtime), each.mtime);
    if (each.kind == 'f') {
        sound &= CHECK(S_ISREG(status.st_mode));
        sound &= CHECK_EQ(static_cast<u64>(status.st_size), each.size);
        u64 length;
        sound &= CHECK_EQ(hash_of_file(each.path, length), each.sum);
        // hash_of_file has set length by now, so this compares the bytes really read, not the size
        // in the inode.
        sound &= CHECK_EQ(length, each.size);
    } else if (each.kind == 'd') {
        sound &= CHECK(S_ISDIR(status.st_mode));
        sound &= CHECK_EQ(static_cast<u64>(entries_in(each.path)), each.size);
    } else {
        sound &= CHECK(S_ISLNK(status.st_mode));
        // readlink adds no terminator; the zeroed buffer supplies it for targets under 256 bytes.
        char text[256] = {};
        sound &= CHECK_EQ(readlink(each.path, text, sizeof(text)), static_cast<int>(strlen(each.target)));
        sound &= CHECK_EQ(strcmp(text, each.target), 0);
    }
    return sound;
}

} // namespace

int main(int, char**, char**)
{
    read_manifest();
    CHECK_GT(line_count, 0);
    for (int i = 0; i < line_count; i++)
        if (!check_line(lines[i]))
            NOTE(lines[i].path);

    // The manifest lies inside the tree and has no line of its own to remove it by, so it goes
    // first; otherwise /tree would not be empty for its rmdir. It was still there when the entries
    // of /tree were counted.
    CHECK_EQ(unlink(manifest_path), 0);
    for (int i = line_count; i-- > 0;) {
        const line& each = lines[i];
        if (each.kind == 'd')
            CHECK_EQ(rmdir(each.path), 0);
        else
            CHECK_EQ(unlink(each.path), 0);
    }
    CHECK_EQ(access("/tree", F_OK), -1);
    sync();
    checks_done();
    for (;;)
        pause();
}
