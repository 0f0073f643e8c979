// Steps whose writes the scenario cuts one by one: renames and new names whose entries cross a sector of
// a directory block. Each directory is filled first with names of known lengths, so that the entry that
// a step adds starts in one sector and ends in the next; every file holds its own first name. The names
// and the layout are the scenario's too.
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

// The name of file `index` in `dir`, `length` characters long.
void name_of(char* path, const char* dir, char tag, int index, u32 length)
{
    u32 at = 0;
    for (const char* each = dir; *each; each++)
        path[at++] = *each;
    path[at++] = '/';
    u32 start = at;
    path[at++] = tag;
    path[at++] = static_cast<char>('0' + index);
    while (at - start < length)
        path[at++] = static_cast<char>('a' + (at - start) % 26);
    path[at] = 0;
}

void make_file(const char* path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    CHECK_GE(fd, 0);
    u32 length = 0;
    while (path[length])
        length++;
    CHECK_EQ(write(fd, path, length), static_cast<long>(length));
    close(fd);
}

// `count` names of 56 characters (records of 64 bytes) after "." and "..", so the next entry starts at
// 24 + 64 * count; and then, with `short_tail`, one of 24 characters (32 bytes).
void fill(const char* dir, char tag, int count, bool short_tail = false)
{
    CHECK_EQ(mkdir(dir, 0755), 0);
    char path[80];
    for (int i = 0; i < count; i++) {
        name_of(path, dir, tag, i, 56);
        make_file(path);
    }
    if (short_tail) {
        name_of(path, dir, tag, 9, 24);
        make_file(path);
    }
}

void rename_to(const char* dir, char tag, int index, const char* new_dir, char new_tag, int new_index,
               u32 new_length)
{
    char from[80], to[80];
    name_of(from, dir, tag, index, 56);
    name_of(to, new_dir, new_tag, new_index, new_length);
    CHECK_EQ(rename(from, to), 0);
    sync();
}

} // namespace

int main(int, char**, char**)
{
    fill("/s", 's', 7);
    fill("/t", 't', 7, true);
    fill("/o", 'o', 9);
    fill("/x", 'x', 7);
    fill("/y", 'y', 7);
    fill("/c", 'c', 7);
    fill("/l", 'l', 7);
    sync();
    NOTE("begin");

    // A longer name, in the slack of the last entry, from byte 472 to 540.
    rename_to("/s", 's', 3, "/s", 'S', 0, 60);
    // A shorter one, from byte 504 to 516.
    rename_to("/t", 't', 2, "/t", 'T', 0, 4);
    // Over the name whose entry begins in the second sector.
    rename_to("/o", 'o', 0, "/o", 'o', 8, 56);
    // Across directories, each way.
    rename_to("/x", 'x', 3, "/y", 'Y', 0, 60);
    rename_to("/y", 'y', 1, "/x", 'X', 0, 60);

    char path[80], linked[80];
    name_of(path, "/c", 'C', 0, 60);
    make_file(path);
    sync();
    name_of(path, "/c", 'c', 1, 56);
    name_of(linked, "/l", 'L', 0, 60);
    CHECK_EQ(link(path, linked), 0);
    sync();
    checks_done();
    for (;;)
        pause();
}
