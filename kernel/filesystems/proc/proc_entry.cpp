// The tree of /proc entries: registering and removing them, and the operations they get by default.
//
// Entries are made and removed in process context. Only the map of inode numbers is guarded, with
// interrupts off. An entry removed while an inode still uses it lingers, marked, until that use ends. The
// root and its number map need no initialisation, since entries are registered before any allocator runs.

#include "proc_tree.h"

#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <kavro/abi/fcntl.h>
#include <kavro/abi/stat.h>
#include <kavro/core/log.h>
#include <kavro/lib/bitmap.h>
#include <kavro/lib/string.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/namei.h>
#include <kavro/vfs/superblock.h>

namespace {

constexpr ino_t first_dynamic_ino = 4096;
constexpr size_t dynamic_ino_count = 4096;
constexpr int read_chunk = 3072;
constexpr loff_t last_readable_position = 0x7fffffff;

constinit bitmap<dynamic_ino_count> proc_ino_map;

constexpr char proc_root_name[] = "/proc";

bool name_is(const proc_entry& entry, const char* name, size_t length)
{
    return entry.name_len == length && memcmp(entry.name, name, length) == 0;
}

int proc_alloc_ino(proc_entry& entry)
{
    irq_guard atomic;
    size_t bit = proc_ino_map.next_zero();
    if (bit == dynamic_ino_count)
        return -EAGAIN;
    proc_ino_map.set(bit);
    entry.ino = first_dynamic_ino + bit;
    return 0;
}

void proc_free_ino(ino_t ino)
{
    if (ino < first_dynamic_ino || ino >= first_dynamic_ino + dynamic_ino_count)
        return;
    irq_guard atomic;
    proc_ino_map.clear(ino - first_dynamic_ino);
}

// The directory below which the last component of `path` lies, and that component; null when a directory
// on the way is missing.
proc_entry* proc_resolve_path(const char*& path, proc_entry* parent)
{
    if (parent)
        return parent;
    proc_entry* dir = &proc_root;
    for (const char* slash; (slash = strchr(path, '/')) != nullptr; path = slash + 1) {
        proc_entry* child = dir->children;
        while (child && (!child->ino || !name_is(*child, path, slash - path)))
            child = child->next;
        if (!child)
            return nullptr;
        dir = child;
    }
    return dir;
}

proc_entry* proc_new_entry(const char*& name, mode_t mode, proc_entry*& parent)
{
    parent = proc_resolve_path(name, parent);
    if (!parent)
        return nullptr;
    size_t length = strlen(name);
    proc_entry* entry = kmalloc_object<proc_entry>(MEM_KERNEL, length + 1);
    if (!entry)
        return nullptr;
    char* stored = reinterpret_cast<char*>(entry + 1);
    memcpy(stored, name, length + 1);
    entry->name = stored;
    entry->name_len = length;
    entry->mode = mode;
    return entry;
}

void proc_free_entry(proc_entry& entry)
{
    if (S_ISLNK(entry.mode))
        kfree(entry.data);
    kfree(&entry);
}

result<ref<dentry>> proc_link_follow(dentry& entry, ref<dentry> base, lookup_flags flags)
{
    proc_entry* link = proc_entry_of(*entry.d_inode);
    return vfs_follow_link(entry, move(base), flags, static_cast<const char*>(link->data));
}

int proc_link_readlink(dentry& entry, user_ptr<char> buffer, int size)
{
    proc_entry* link = proc_entry_of(*entry.d_inode);
    return vfs_readlink(entry, buffer, size, static_cast<const char*>(link->data));
}

// So that a later lookup asks the tree again.
void proc_dentry_unhash(dentry& entry)
{
    d_drop(entry);
}

loff_t proc_entry_llseek(file& file, loff_t offset, int whence)
{
    loff_t position;
    switch (whence) {
    case SEEK_SET:
        position = offset;
        break;
    case SEEK_CUR:
        position = file.f_pos + offset;
        break;
    default:
        return -EINVAL;
    }
    // Text routines take the position as an offset into their page.
    if (position < 0)
        return -EINVAL;
    file.f_pos = position;
    return position;
}

ssize_t proc_entry_read(file& file, user_ptr<char> buffer, size_t count, loff_t& position)
{
    proc_entry* entry = proc_entry_of(inode_of(file));
    page_buffer page(MEM_KERNEL);
    if (!page)
        return -ENOMEM;
    ssize_t total = 0;
    bool eof = false;
    while (count > 0 && !eof) {
        if (position < 0 || position > last_readable_position)
            break;
        off_t offset = static_cast<off_t>(position);
        int chunk = min<size_t>(count, read_chunk);
        char* start = nullptr;
        int length;
        if (entry->info_fn) {
            length = entry->info_fn(page.data(), start, offset, chunk);
            eof = length < chunk;
        } else if (entry->read_fn) {
            length = entry->read_fn(page.data(), start, offset, chunk, eof, entry->data);
        } else {
            break;
        }
        if (length < 0) {
            if (total == 0)
                total = length;
            break;
        }
        if (!start) {
            length -= offset;
            if (length <= 0)
                break;
            length = min(length, chunk);
            start = page.data() + offset;
        }
        if (length == 0)
            break;
        bool in_page = start >= page.data();
        size_t copied = length - copy_to_user(buffer, in_page ? start : page.data(), length);
        if (copied == 0) {
            if (total == 0)
                total = -EFAULT;
            break;
        }
        position += in_page ? copied : reinterpret_cast<uintptr_t>(start);
        buffer += copied;
        total += copied;
        count -= copied;
        if (copied < static_cast<size_t>(length))
            break;
    }
    return total;
}

ssize_t proc_entry_write(file& file, user_ptr<const char> buffer, size_t count, loff_t&)
{
    proc_entry* entry = proc_entry_of(inode_of(file));
    if (!entry->write_fn)
        return -EIO;
    return entry->write_fn(file, buffer, count, entry->data);
}

} // namespace

constinit const file_operations proc_file_ops = {
    .llseek = proc_entry_llseek,
    .read = proc_entry_read,
    .write = proc_entry_write,
};

constinit const file_operations proc_dir_file_ops = {
    .readdir = proc_dir_readdir,
};

constinit const inode_operations proc_dir_inode_ops = {
    .lookup = proc_dir_lookup,
};

constinit const inode_operations proc_link_inode_ops = {
    .readlink = proc_link_readlink,
    .follow_link = proc_link_follow,
};

constinit const dentry_operations proc_entry_dentry_ops = {
    .d_delete = proc_dentry_unhash,
};

// Until the file system itself is there, the root lists and finds only what was registered.
constinit proc_entry proc_root = {
    .ino = 1,
    .name_len = sizeof proc_root_name - 1,
    .name = proc_root_name,
    .mode = S_IFDIR | 0555,
    .link_count = 2,
    .inode_ops = &proc_dir_inode_ops,
    .file_ops = &proc_dir_file_ops,
    .parent = &proc_root,
};

proc_entry* proc_net;
proc_entry* proc_root_fs;
proc_entry* proc_root_driver;
proc_entry* proc_bus;

int proc_link_entry(proc_entry& parent, proc_entry& entry)
{
    if (int error = proc_alloc_ino(entry))
        return error;
    entry.next = parent.children;
    entry.parent = &parent;
    parent.children = &entry;
    if (S_ISDIR(entry.mode)) {
        if (!entry.inode_ops) {
            entry.file_ops = &proc_dir_file_ops;
            entry.inode_ops = &proc_dir_inode_ops;
        }
        parent.link_count++;
    } else if (S_ISLNK(entry.mode)) {
        if (!entry.inode_ops)
            entry.inode_ops = &proc_link_inode_ops;
    } else if (S_ISREG(entry.mode)) {
        if (!entry.file_ops)
            entry.file_ops = &proc_file_ops;
    }
    return 0;
}

int proc_register(proc_entry& directory, proc_entry& entry)
{
    return proc_link_entry(directory, entry);
}

proc_entry* create_proc_entry(const char* name, mode_t mode, proc_entry* parent)
{
    nlink_t links = 1;
    if (S_ISDIR(mode)) {
        if (!(mode & S_IALLUGO))
            mode |= S_IRUGO | S_IXUGO;
        links = 2;
    } else {
        if (!(mode & S_IFMT))
            mode |= S_IFREG;
        if (!(mode & S_IALLUGO))
            mode |= S_IRUGO;
    }
    proc_entry* entry = proc_new_entry(name, mode, parent);
    if (!entry)
        return nullptr;
    if (S_ISDIR(mode)) {
        entry->file_ops = &proc_dir_file_ops;
        entry->inode_ops = &proc_dir_inode_ops;
    }
    entry->link_count = links;
    proc_link_entry(*parent, *entry);
    return entry;
}

proc_entry* create_proc_info_entry(const char* name, mode_t mode, proc_entry* parent, proc_info_routine info)
{
    proc_entry* entry = create_proc_entry(name, mode, parent);
    if (entry)
        entry->info_fn = info;
    return entry;
}

proc_entry* create_proc_read_entry(const char* name, mode_t mode, proc_entry* parent, proc_read_routine read,
                                   void* data)
{
    proc_entry* entry = create_proc_entry(name, mode, parent);
    if (entry) {
        entry->read_fn = read;
        entry->data = data;
    }
    return entry;
}

proc_entry* proc_mkdir(const char* name, proc_entry* parent)
{
    return create_proc_entry(name, S_IFDIR | S_IRUGO | S_IXUGO, parent);
}

proc_entry* proc_mknod(const char* name, mode_t mode, proc_entry* parent, dev_t device)
{
    proc_entry* entry = proc_new_entry(name, mode, parent);
    if (!entry)
        return nullptr;
    entry->device = device;
    entry->link_count = 1;
    proc_link_entry(*parent, *entry);
    return entry;
}

proc_entry* proc_symlink(const char* name, proc_entry* parent, const char* target)
{
    proc_entry* entry = proc_new_entry(name, S_IFLNK | S_IRWXUGO, parent);
    if (!entry)
        return nullptr;
    size_t length = strlen(target);
    char* copy = static_cast<char*>(kmalloc(length + 1, MEM_KERNEL));
    if (!copy) {
        kfree(entry);
        return nullptr;
    }
    memcpy(copy, target, length + 1);
    entry->data = copy;
    entry->size = length;
    entry->link_count = 1;
    proc_link_entry(*parent, *entry);
    return entry;
}

void remove_proc_entry(const char* name, proc_entry* parent)
{
    parent = proc_resolve_path(name, parent);
    if (!parent)
        return;
    size_t length = strlen(name);
    proc_entry** place = &parent->children;
    while (*place && !name_is(**place, name, length))
        place = &(*place)->next;
    proc_entry* entry = *place;
    if (!entry)
        return;

    *place = entry->next;
    entry->next = nullptr;
    if (S_ISDIR(entry->mode))
        parent->link_count--;
    proc_free_ino(exchange(entry->ino, 0));
    proc_revoke_open_files(*entry);
    entry->link_count = 0;
    entry->removed = true;
    if (entry->use_count == 0) {
        proc_free_entry(*entry);
        return;
    }
    printk("remove_proc_entry: %s/%s busy, count=%d\n", parent->name, entry->name, entry->use_count);
}

void de_hold(proc_entry* entry)
{
    if (entry)
        entry->use_count++;
}

void de_put(proc_entry* entry)
{
    if (!entry)
        return;
    if (entry->use_count == 0) {
        printk("de_put: entry %s already free!\n", entry->name);
        return;
    }
    if (--entry->use_count == 0 && entry->removed) {
        printk("de_put: deferred delete of %s\n", entry->name);
        proc_free_entry(*entry);
    }
}

// Only the dentries of registered entries carry their operations, so no other volume's files match.
void proc_revoke_open_files(proc_entry& entry)
{
    for (superblock& sb : superblock_list) {
        for (file& opened : sb.s_files) {
            dentry* name = opened.f_dentry;
            if (name && name->d_op == &proc_entry_dentry_ops && name->d_inode &&
                proc_entry_of(*name->d_inode) == &entry)
                opened.f_op = nullptr;
        }
    }
}

result<ref<dentry>> proc_dir_lookup(inode& dir, dentry& entry)
{
    proc_entry* directory = proc_entry_of(dir);
    if (!directory)
        return fail(-ENOENT);
    for (proc_entry* child = directory->children; child; child = child->next) {
        if (!child->ino || !name_is(*child, entry.d_name.name, entry.d_name.len))
            continue;
        ref<inode> node = proc_iget(*dir.i_sb, child->ino, child);
        if (!node)
            return fail(-EINVAL);
        entry.d_op = &proc_entry_dentry_ops;
        d_add(entry, move(node));
        return nullptr;
    }
    return fail(-ENOENT);
}

bool proc_list_dots(file& directory, void* context, readdir_fill fill, ino_t self, ino_t parent)
{
    off_t position = static_cast<off_t>(directory.f_pos);
    if (position == 0) {
        if (fill(context, ".", 1, position, self))
            return false;
        directory.f_pos = ++position;
    }
    if (position == 1) {
        if (fill(context, "..", 2, position, parent))
            return false;
        directory.f_pos = ++position;
    }
    return true;
}

int proc_dir_readdir(file& directory, void* context, readdir_fill fill)
{
    inode& node = inode_of(directory);
    proc_entry* entry = proc_entry_of(node);
    if (!entry)
        return -EINVAL;
    if (!proc_list_dots(directory, context, fill, node.i_ino, directory.f_dentry->d_parent->d_inode->i_ino))
        return 0;
    off_t position = static_cast<off_t>(directory.f_pos);
    proc_entry* child = entry->children;
    for (off_t skip = position - 2; child && skip > 0; skip--)
        child = child->next;
    for (; child; child = child->next) {
        if (fill(context, child->name, child->name_len, position, child->ino))
            return 0;
        directory.f_pos = ++position;
    }
    return 1;
}

proc_text::proc_text(char* page, off_t offset, int count)
    : kept_(page, PAGE_SIZE), to_skip_(offset > 0 ? offset : 0), wanted_(count > 0 ? count : 0)
{}

// Moves what lies before the reader's offset out of the page.
void proc_text::drop_skipped()
{
    if (!to_skip_)
        return;
    size_t dropped = min(to_skip_, kept_.length());
    memmove(kept_.text(), kept_.text() + dropped, kept_.length() - dropped);
    kept_.truncate(kept_.length() - dropped);
    to_skip_ -= dropped;
}

void proc_text::print(const char* format, ...)
{
    if (full()) {
        ignored_ = true;
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    kept_.vprint(format, arguments);
    va_end(arguments);
    drop_skipped();
}

void proc_text::put(const char* text)
{
    if (full()) {
        ignored_ = true;
        return;
    }
    kept_.put(text);
    drop_skipped();
}

void proc_text::print_padded(size_t width, const char* format, ...)
{
    if (full()) {
        ignored_ = true;
        return;
    }
    size_t begin = kept_.length();
    va_list arguments;
    va_start(arguments, format);
    kept_.vprint(format, arguments);
    va_end(arguments);
    kept_.pad_to(begin + width);
    kept_.put('\n');
    drop_skipped();
}

int proc_text::finish(char*& start) const
{
    start = kept_.text();
    if (to_skip_)
        return 0;
    return min(kept_.length(), wanted_);
}

int proc_text::finish(char*& start, bool& eof) const
{
    eof = !ignored_ && kept_.length() <= wanted_;
    return finish(start);
}

int proc_whole_text(char* page, char*& start, off_t offset, int count, bool& eof, int length)
{
    start = page + offset;
    if (offset >= length) {
        eof = true;
        return 0;
    }
    if (offset + count >= length)
        eof = true;
    return min(count, length - static_cast<int>(offset));
}
