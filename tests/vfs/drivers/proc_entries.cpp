// The tree of /proc entries and the page protocol of its texts, from inside the kernel.

#include <filesystems/proc/proc_tree.h>
#include <kavro/core/initcall.h>
#include <kavro/lib/format.h>
#include <kavro/lib/string.h>
#include <kavro/memory/page_alloc.h>
#include <support/check.h>

namespace {

// Builds trees of /proc entries at boot and checks how they are linked, numbered, read and listed.
// The initcall at the end runs four groups of checks in turn, all on the shared proc_root. Texts
// are read through a reader, which puts an open file over one entry so that the entry's own
// file_ops do the work. The group on inode numbers uses up the whole pool, so it has to give the
// numbers back before the later groups create entries.
int count_children(const proc_entry& dir)
{
    int found = 0;
    for (const proc_entry* child = dir.children; child; child = child->next)
        found++;
    return found;
}

void check_registration()
{
    nlink_t root_links = proc_root.link_count;
    // Without permission bits a directory gets 0555 and a plain file 0444. The root may hold other
    // entries, so its link count is compared with the one taken before.
    proc_entry* dir = create_proc_entry("t_dir", S_IFDIR, nullptr);
    CHECK(dir);
    CHECK_EQ(dir->mode, S_IFDIR | 0555);
    CHECK_EQ(dir->link_count, 2u);
    CHECK_EQ(proc_root.link_count, root_links + 1);
    CHECK(dir->inode_ops == &proc_dir_inode_ops && dir->file_ops == &proc_dir_file_ops);
    CHECK_GE(dir->ino, 4096);

    proc_entry* file = create_proc_entry("t_dir/f", 0, nullptr);
    CHECK(file && file->parent == dir);
    CHECK_EQ(file->mode, S_IFREG | 0444);
    CHECK_EQ(file->link_count, 1u);
    CHECK(file->file_ops == &proc_file_ops);
    CHECK(!create_proc_entry("nosuch/x", 0, nullptr));

    // With a parent given, the name is taken as it stands, slash included. With a null parent it
    // is a path from the root, as in t_dir/f above, and a missing directory on the way gives null.
    proc_entry* slashed = create_proc_entry("a/b", 0600, dir);
    CHECK(slashed && strcmp(slashed->name, "a/b") == 0);
    CHECK_EQ(slashed->mode, S_IFREG | 0600);
    proc_entry* x = create_proc_entry("x", 0, dir);
    proc_entry* y = create_proc_entry("y", 0, dir);
    CHECK(dir->children == y && y->next == x);

    proc_entry* link = proc_symlink("ln", dir, "target");
    CHECK(link && link->mode == (S_IFLNK | 0777));
    CHECK_EQ(link->size, 6u);
    CHECK_EQ(strcmp(static_cast<const char*>(link->data), "target"), 0);
    CHECK(link->inode_ops == &proc_link_inode_ops);
    proc_entry* node = proc_mknod("dev", S_IFCHR | 0600, dir, make_dev(4, 1));
    CHECK(node && node->device == make_dev(4, 1) && !node->file_ops && !node->inode_ops);
    proc_entry* sub = proc_mkdir("sub", dir);
    CHECK_EQ(dir->link_count, 3u);

    // Two of the three removals find an entry, sub and y; the name that matches nothing must leave
    // the list alone. Only sub, a directory, lowers the link count of dir, from 3 to 2.
    int before = count_children(*dir);
    remove_proc_entry("sub", dir);
    CHECK_EQ(dir->link_count, 2u);
    remove_proc_entry("t_dir/y", nullptr);
    remove_proc_entry("nothing", dir);
    CHECK_EQ(count_children(*dir), before - 2);
    CHECK(dir->children == link || dir->children == node);
    (void)sub;

    // An entry in use lingers after its removal, and goes with its last use.
    proc_entry* busy = create_proc_entry("busy", 0, dir);
    // The hold keeps the entry in memory past its removal, so its fields can still be read below.
    // After de_put it must not be touched.
    de_hold(busy);
    remove_proc_entry("busy", dir);
    CHECK(busy->removed);
    CHECK_EQ(busy->ino, 0);
    de_put(busy);

    // Static storage, because the entry stays linked under t_dir after this function returns.
    static constinit proc_entry fixed = {.name_len = 5, .name = "fixed", .mode = S_IFREG | 0444};
    CHECK_EQ(proc_register(*dir, fixed), 0);
    CHECK(fixed.file_ops == &proc_file_ops && dir->children == &fixed);
}

// Every number is handed out once; a removed entry's number is the next one given.
void check_inode_numbers()
{
    proc_entry* dir = proc_mkdir("numbers", nullptr);
    int made = 0;
    proc_entry* last = nullptr;
    char name[16];
    // Two things end the loop: a null entry, or an entry with number 0 once the numbers have run
    // out. The check below accepts only the second.
    for (;;) {
        snprintf(name, sizeof name, "n%d", made);
        last = create_proc_entry(name, 0, dir);
        if (!last || !last->ino)
            break;
        made++;
    }
    CHECK(last && last->ino == 0);
    CHECK(dir->children != last);
    NOTE("dynamic numbers in use", made);
    CHECK_GT(made, 4000);
    // The entry without a number was not linked into the directory, so it is freed by hand instead
    // of by remove_proc_entry.
    kfree(last);

    proc_entry* newest = dir->children;
    // Copied first, since the removal may free the entry.
    u16 freed = newest->ino;
    remove_proc_entry(newest->name, dir);
    proc_entry* again = create_proc_entry("again", 0, dir);
    CHECK_EQ(again->ino, freed);
    while (dir->children)
        remove_proc_entry(dir->children->name, dir);
    remove_proc_entry("numbers", nullptr);
    proc_entry* reused = create_proc_entry("reused", 0, nullptr);
    CHECK(reused && reused->ino != 0);
    remove_proc_entry("reused", nullptr);
}

// A reader of one entry, through its default operations.
struct reader {
    ref<inode> node;
    ref<dentry> entry;
    file opened;

    // Sets by hand the inode fields that the file operations need, before init_private_file opens
    // the file. node stays valid after share(), and check_listing uses it.
    explicit reader(proc_entry& shown) : node(get_empty_inode())
    {
        proc_entry_of(*node) = &shown;
        node->i_fop = shown.file_ops;
        node->i_mode = shown.mode;
        entry = d_alloc_root(node.share());
        CHECK_EQ(init_private_file(opened, *entry, file_mode::read), 0);
    }

    long read(char* buffer, size_t count)
    {
        return opened.f_op->read(opened, as_user_ptr(buffer), count, opened.f_pos);
    }

    // The whole text, read in pieces of `step` bytes.
    size_t read_all(char* buffer, size_t size, size_t step)
    {
        size_t total = 0;
        for (;;) {
            long got = read(buffer + total, min(step, size - total));
            if (got <= 0)
                return total;
            total += got;
        }
    }
};

// Ignores the offset and leaves start alone: the page holds the whole text, and the file position
// picks the part. From position 4, ten bytes are 456789abcd.
int twenty_bytes(char* page, char*&, off_t, int)
{
    memcpy(page, "0123456789abcdefghij", 20);
    return 20;
}

int failing_text(char*, char*&, off_t, int)
{
    return -EIO;
}

// 600 lines of 9 bytes make 5400 bytes, more than a page of 4096, so reading them all takes more
// than one page of text.
void write_lines(proc_text& text)
{
    for (int line = 0; line < 600 && !text.full(); line++)
        text.print("line %03d\n", line);
}

// A routine that keeps its own positions: one item a call, the position counting items.
int items(char* page, char*& start, off_t offset, int, bool& eof, void*)
{
    if (offset >= 3) {
        eof = true;
        return 0;
    }
    // A small number in start is not an address but the amount by which the position advances:
    // after three items of 7 bytes f_pos is 3, not 21.
    start = reinterpret_cast<char*>(1);
    return snprintf(page, PAGE_SIZE, "item %d\n", int(offset));
}

int whole(char* page, char*& start, off_t offset, int count, bool& eof, void*)
{
    int length = snprintf(page, PAGE_SIZE, "a whole short text\n");
    return proc_whole_text(page, start, offset, count, eof, length);
}

void check_reading()
{
    static char buffer[8192];
    proc_entry* dir = proc_mkdir("texts", nullptr);

    reader plain(*create_proc_info_entry("plain", 0, dir, twenty_bytes));
    plain.opened.f_pos = 4;
    CHECK_EQ(plain.read(buffer, 10), 10);
    CHECK_EQ(memcmp(buffer, "456789abcd", 10), 0);
    CHECK_EQ(plain.opened.f_pos, 14);
    plain.opened.f_pos = 20;
    CHECK_EQ(plain.read(buffer, 10), 0);

    // A position beyond what a page offset can be reads nothing, and none below zero can be set.
    file& opened = plain.opened;
    CHECK_EQ(opened.f_op->llseek(opened, -1, 0), -EINVAL);
    CHECK_EQ(opened.f_op->llseek(opened, 5, 0), 5);
    CHECK_EQ(opened.f_op->llseek(opened, -6, 1), -EINVAL);
    CHECK_EQ(opened.f_pos, 5);
    CHECK_EQ(opened.f_op->llseek(opened, 3, 2), -EINVAL);
    CHECK_EQ(opened.f_op->llseek(opened, 0x80000000ll, 0), 0x80000000ll);
    CHECK_EQ(plain.read(buffer, 10), 0);
    // The low 32 bits of this position are 4, so cutting it to 32 bits would return text from the
    // fifth byte on.
    CHECK_EQ(opened.f_op->llseek(opened, 0x100000004ll, 0), 0x100000004ll);
    CHECK_EQ(plain.read(buffer, 10), 0);
    CHECK_EQ(opened.f_op->write(opened, as_user_ptr(static_cast<const char*>(buffer)), 1, opened.f_pos),
             -EIO);

    reader failing(*create_proc_info_entry("failing", 0, dir, failing_text));
    CHECK_EQ(failing.read(buffer, 10), -EIO);

    reader lines(*create_proc_info_entry("lines", 0, dir, proc_info<write_lines>));
    static char expected[8192];
    text_writer want(expected);
    for (int line = 0; line < 600; line++)
        want.print("line %03d\n", line);
    const size_t steps[] = {1000, 4096, 97};
    for (size_t step : steps) {
        lines.opened.f_pos = 0;
        memset(buffer, 0, sizeof buffer);
        size_t total = lines.read_all(buffer, sizeof buffer, step);
        CHECK_EQ(total, want.length());
        CHECK_EQ(memcmp(buffer, expected, want.length()), 0);
    }

    reader counted(*create_proc_read_entry("items", 0, dir, items));
    CHECK_EQ(counted.read_all(buffer, sizeof buffer, 100), 21u);
    CHECK_EQ(memcmp(buffer, "item 0\nitem 1\nitem 2\n", 21), 0);
    CHECK_EQ(counted.opened.f_pos, 3);

    reader short_text(*create_proc_read_entry("whole", 0, dir, whole));
    CHECK_EQ(short_text.read_all(buffer, sizeof buffer, 5), 19u);
    CHECK_EQ(memcmp(buffer, "a whole short text\n", 19), 0);
}

struct listing {
    char names[8][16];
    ino_t numbers[8];
    int count = 0;
    int limit = 8;
};

// The name comes with a length, so the terminator is added here; at most 15 characters fit. A
// negative result stops the listing.
int take_name(void* context, const char* name, size_t length, off_t, ino_t number)
{
    auto& list = *static_cast<listing*>(context);
    if (list.count == list.limit)
        return -EINVAL;
    memcpy(list.names[list.count], name, length);
    list.names[list.count][length] = '\0';
    list.numbers[list.count++] = number;
    return 0;
}

void check_listing()
{
    proc_entry* dir = proc_mkdir("listed", nullptr);
    create_proc_entry("first", 0, dir);
    create_proc_entry("second", 0, dir);
    reader shown(*dir);
    shown.node->i_ino = dir->ino;

    // The directory has four names: the two dots, then second and first, newest first. Room for
    // three makes take_name refuse the fourth; readdir returns 0 with the position at 3, and the
    // next call resumes with first and returns 1.
    listing some = {.limit = 3};
    CHECK_EQ(proc_dir_readdir(shown.opened, &some, take_name), 0);
    CHECK_EQ(some.count, 3);
    CHECK_EQ(strcmp(some.names[0], "."), 0);
    CHECK_EQ(some.numbers[0], dir->ino);
    CHECK_EQ(strcmp(some.names[1], ".."), 0);
    CHECK_EQ(strcmp(some.names[2], "second"), 0);
    CHECK_EQ(shown.opened.f_pos, 3);
    listing rest;
    CHECK_EQ(proc_dir_readdir(shown.opened, &rest, take_name), 1);
    CHECK_EQ(rest.count, 1);
    CHECK_EQ(strcmp(rest.names[0], "first"), 0);
    CHECK_EQ(shown.opened.f_pos, 4);
}

BOOT_CODE void proc_entry_checks()
{
    check_registration();
    check_inode_numbers();
    check_reading();
    check_listing();
    checks_done();
}

INITCALL(proc_entry_checks);

} // namespace
