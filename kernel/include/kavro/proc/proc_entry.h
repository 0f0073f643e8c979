// The tree of /proc entries that subsystems register, and how they hand their texts to a reader.
//
// Most texts are a plain function of prints:
//
//     void fib_route_proc_read(proc_text& text)
//     {
//         for (route& each : routes)
//             text.print(...);
//     }
//     create_proc_info_entry("route", 0, proc_net, proc_info<fib_route_proc_read>);
//
// Entries are made and removed in process context; text routines run in the reader's, and may sleep.
#pragma once

#include <kavro/lib/format.h>
#include <kavro/lib/types.h>

struct file;
struct file_operations;
struct inode_operations;
struct module;
struct tty_driver;

// A text routine is asked for `count` bytes from `offset`, and has one page to write in. It gives their
// number (or an error), and says by `start` where they are:
//
//   left null       the whole text is at the start of the page, and the result is its whole length
//   into the page   there
//   a small number  at the start of the page; the position moves on by that number instead
//
// The first form ends the text with a short count, the second by setting `eof`.
using proc_info_routine = int (*)(char* page, char*& start, off_t offset, int count);
using proc_read_routine = int (*)(char* page, char*& start, off_t offset, int count, bool& eof, void* data);
using proc_write_routine = int (*)(file& file, user_ptr<const char> buffer, size_t count, void* data);

struct proc_entry {
    u16 ino = 0; // 0 while not registered
    u16 name_len = 0;
    const char* name = nullptr;
    mode_t mode = 0;
    nlink_t link_count = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    u32 size = 0;
    const inode_operations* inode_ops = nullptr;
    const file_operations* file_ops = nullptr;
    proc_info_routine info_fn = nullptr;
    module* owner = nullptr; // held while an inode of the entry exists
    proc_entry* next = nullptr;
    proc_entry* parent = nullptr;
    proc_entry* children = nullptr; // the newest first
    void* data = nullptr;           // for `read_fn` and `write_fn`; a link's text
    proc_read_routine read_fn = nullptr;
    proc_write_routine write_fn = nullptr;
    unsigned use_count = 0; // inodes that refer to it; the last one frees a removed entry
    bool removed = false;
    dev_t device = 0;
};

extern proc_entry proc_root;
extern proc_entry* proc_net;
extern proc_entry* proc_root_fs;
extern proc_entry* proc_root_driver;
extern proc_entry* proc_bus;

// Without a parent the name is a path below the root. Mode 0 is a file that all may read. All give null
// without memory, or when a directory on the path is missing.
proc_entry* create_proc_entry(const char* name, mode_t mode, proc_entry* parent);
proc_entry* create_proc_info_entry(const char* name, mode_t mode, proc_entry* parent, proc_info_routine info);
proc_entry* create_proc_read_entry(const char* name, mode_t mode, proc_entry* parent, proc_read_routine read,
                                   void* data = nullptr);
proc_entry* proc_mkdir(const char* name, proc_entry* parent);
proc_entry* proc_mknod(const char* name, mode_t mode, proc_entry* parent, dev_t device);
proc_entry* proc_symlink(const char* name, proc_entry* parent, const char* target);
void remove_proc_entry(const char* name, proc_entry* parent);

// Makes the root and its common entries; called once at boot, before any driver registers an entry.
void proc_tree_init();

// Gives a record of the caller's a number and links it into the directory. Needs no allocator.
int proc_register(proc_entry& directory, proc_entry& entry);

// /proc/tty/driver keeps an entry for each terminal driver that has a text routine.
void proc_tty_add_driver(tty_driver& driver);
void proc_tty_remove_driver(tty_driver& driver);

// Takes a text of any length, piece by piece, and keeps in the page the part that the reader asked for.
// One piece must fit a page.
class proc_text {
public:
    proc_text(char* page, off_t offset, int count);

    [[gnu::format(printf, 2, 3)]] void print(const char* format, ...);
    void put(const char* text);

    // Prints, pads with blanks to `width` characters, and ends the line.
    [[gnu::format(printf, 3, 4)]] void print_padded(size_t width, const char* format, ...);

    // The reader has all it asked for. Further pieces are ignored, so a long loop may as well stop.
    bool full() const { return kept_.length() >= wanted_; }

    // The result of a text routine.
    int finish(char*& start) const;
    int finish(char*& start, bool& eof) const;

private:
    void drop_skipped();

    text_writer kept_;
    size_t to_skip_;
    size_t wanted_;
    bool ignored_ = false; // a piece came after the reader had all it asked for
};

// The two forms of text routine, made from a function of prints.
template <void (*Write)(proc_text&)>
int proc_info(char* page, char*& start, off_t offset, int count)
{
    proc_text text(page, offset, count);
    Write(text);
    return text.finish(start);
}

template <void (*Write)(proc_text&, void* data)>
int proc_read(char* page, char*& start, off_t offset, int count, bool& eof, void* data)
{
    proc_text text(page, offset, count);
    Write(text, data);
    return text.finish(start, eof);
}

// How a `read_fn` ends that has written its whole text, `length` bytes, at the start of the page.
int proc_whole_text(char* page, char*& start, off_t offset, int count, bool& eof, int length);
