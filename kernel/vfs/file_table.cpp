// The pool of open-file records.
//
// Records are never given back to the slab cache: a released one waits on the free list for the next open.
// The last few free records are kept for the superuser, so that it can still log in when the table is full.
// Only process context changes the lists; counts change with interrupts off.

#include <asm/irqflags.h>
#include <kavro/core/log.h>
#include <kavro/core/task.h>
#include <kavro/memory/page_cache.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/file_lock.h>
#include <kavro/vfs/namei.h>
#include <kavro/vfs/superblock.h>

// Hands out open-file records and takes them back when their last reference goes. get_empty_filp
// draws a record through take_free_record, constructs it afresh and parks it on the anonymous
// list; file_list_move can then place it on another list. put_filp and _fput both end in
// to_free_list. free_files has to change together with the free list, because take_free_record
// decides by that count alone.
u32 event;
int max_files = 8192;
u32 files_lock;

constinit const file_operations generic_ro_fops = {
    .read = generic_file_read,
    .mmap = generic_file_mmap,
};

namespace {

constexpr int reserved_for_root = 10;

constinit object_cache<file> filp_cache;
constinit file_list anon_file_list;
constinit file_list free_file_list;
int allocated_files;
int free_files;
int file_max_reported;

file* take_free_record()
{
    // With 11 free records an ordinary task takes one and leaves 10; the next ordinary task falls
    // through to the slab cache, while euid 0 may go on down to zero.
    if (free_files > reserved_for_root || (free_files > 0 && current->euid == 0)) {
        file* record = free_file_list.pop_front();
        free_files--;
        return record;
    }
    if (allocated_files < max_files) {
        file* record = filp_cache.alloc_raw(MEM_KERNEL);
        if (!record) {
            printk("VFS: filp allocation failed\n");
            return nullptr;
        }
        allocated_files++;
        return record;
    }
    // The limit is reported once per new high: after a message at 8192, nothing more is printed
    // until max_files is raised above that.
    if (max_files > file_max_reported) {
        printk("VFS: file-max limit %d reached\n", max_files);
        file_max_reported = max_files;
    }
    return nullptr;
}

void to_free_list(file& record)
{
    free_file_list.move_to_front(record);
    free_files++;
}

} // namespace

BOOT_CODE void filp_cache_init()
{
    if (!filp_cache.create("filp"))
        panic("VFS: Cannot alloc filp SLAB cache.");
}

file* get_empty_filp()
{
    file* record = take_free_record();
    if (!record)
        return nullptr;
    // A recycled record still holds what its previous open left, so it is constructed before any
    // field is set.
    construct<file>(record);
    record->f_version = ++event;
    record->f_uid = current->fsuid;
    record->f_gid = current->fsgid;
    anon_file_list.push_front(*record);
    return record;
}

// Drops a reference without calling release, removing locks or putting a dentry, so it fits a
// record that never got that far.
void put_filp(file& record)
{
    bool last;
    {
        irq_guard guard;
        last = --record.f_count == 0;
    }
    if (last)
        to_free_list(record);
}

// Does not look at f_count: the caller must already have dropped the last reference.
void _fput(file& record)
{
    dentry* entry = record.f_dentry;
    remove_flock_locks(record);
    if (auto release = operation_of(record, &file_operations::release))
        release(*entry->d_inode, record);
    record.f_dentry = nullptr;
    if (is_writable(record) && entry->d_inode)
        put_write_access(*entry->d_inode);
    // This comes after the release call and put_write_access, since both use the inode that the
    // dentry may be keeping alive.
    dput(entry);
    to_free_list(record);
}

int init_private_file(file& record, dentry& entry, flags<file_mode> mode)
{
    construct<file>(&record);
    record.f_mode = mode;
    record.f_dentry = &entry;
    record.f_uid = current->fsuid;
    record.f_gid = current->fsgid;
    inode& node = *entry.d_inode;
    record.f_op = node.i_fop;
    if (auto open = operation_of(record, &file_operations::open))
        return open(node, record);
    return 0;
}

void file_list_move(file& record, file_list* list)
{
    if (list)
        list->move_to_front(record);
}

// Gives `moved` the place right after `behind`, which must itself be on a list.
void file_moveto(file& moved, file& behind)
{
    moved.f_list.unlink();
    file_list::insert_after(behind, moved);
}

bool may_remount_readonly(superblock& sb)
{
    for (file& open : sb.s_files) {
        if (!has_inode(open))
            continue;
        const inode& node = *open.f_dentry->d_inode;
        // An unlinked inode that is still open must be deleted from the volume at its last close,
        // which is a write, so even a read-only open refuses the remount.
        if (node.i_nlink == 0)
            return false;
        if (is_regular(node) && is_writable(open))
            return false;
    }
    return true;
}
