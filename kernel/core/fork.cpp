// Creating tasks: fork, clone and kernel threads all come here.
//
// The child starts as a copy of the caller's record in a block of its own; the clone flags decide which
// resources it shares and which it copies. It becomes visible to the rest of the system only once
// nothing more can fail, so a failed creation has only to give back what it took.
#include "process.h"
#include <asm/cache.h>
#include <asm/pgtable.h>
#include <asm/tlb.h>
#include <kavro/core/exec_domain.h>
#include <kavro/core/log.h>
#include <kavro/core/module.h>
#include <kavro/core/sched.h>
#include <kavro/core/signal.h>
#include <kavro/core/time.h>
#include <kavro/lib/bitmap.h>
#include <kavro/lib/string.h>
#include <kavro/memory/mm.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/binfmt.h>
#include <kavro/vfs/dentry.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/inode.h>

namespace {

constinit object_cache<files_table> files_cache;
constinit object_cache<fs_context> fs_context_cache;
constinit object_cache<signal_handlers> handler_table_cache;

constexpr u32 unused_flag_bit = 0x100000;

// Takes one module reference for each of the two pointers that the copied record holds.
// drop_module_pins gives them back at a normal exit, unpin_modules when the creation fails.
void pin_modules(const task& child)
{
    if (child.exec_domain)
        module_get(child.exec_domain->owner);
    if (child.binary_format)
        module_get(child.binary_format->owner);
}

void unpin_modules(const task& owner)
{
    if (owner.exec_domain)
        module_put(owner.exec_domain->owner);
    if (owner.binary_format)
        module_put(owner.binary_format->owner);
}

// The last word of the open set that has a bit set, counted from 1; 0 when none has.
unsigned used_words(const files_table& table)
{
    // Scanning downwards makes the first non-zero word the highest. With 32-bit words and 70 as
    // the highest open descriptor, the word at index 2 is hit first and 3 is returned.
    for (unsigned word = words_for_bits(table.max_fd_bits); word > 0; word--) {
        if (table.open_fds[word - 1])
            return word;
    }
    return 0;
}

// Returns null when memory runs out, with nothing left allocated. The open files themselves are
// shared, each with one more reference.
files_table* copy_descriptor_table(files_table& old)
{
    files_table* fresh = files_cache.alloc(MEM_KERNEL);
    if (!fresh)
        return nullptr;
    // Sized by the highest used word, not by the old array: with 32-bit words, 3 used words ask
    // for 96 slots, while an empty table still gets embedded_fds. The grow calls take the highest
    // index wanted, hence the minus one.
    unsigned count = max(unsigned(bits_per_word) * used_words(old), embedded_fds);
    if ((old.max_fd_bits > embedded_fd_bits && grow_fdset(*fresh, old.max_fd_bits - 1)) ||
        (count > embedded_fds && grow_fd_array(*fresh, count - 1))) {
        // One grow call may have succeeded before the other failed. Sets that are still the
        // embedded ones are part of the record and must not be freed on their own.
        if (fresh->open_fds != fresh->open_fds_embedded)
            free_fdset(fresh->open_fds, fresh->max_fd_bits);
        if (fresh->close_on_exec != fresh->close_on_exec_embedded)
            free_fdset(fresh->close_on_exec, fresh->max_fd_bits);
        free_fd_array(fresh->fd, fresh->max_fds);
        files_cache.free(*fresh);
        return nullptr;
    }
    // One bit stands for one descriptor, so count / 8 is the size in bytes: 12 for 96 descriptors.
    memcpy(fresh->open_fds, old.open_fds, count / 8);
    memcpy(fresh->close_on_exec, old.close_on_exec, count / 8);
    irq_guard guard;
    // The old array may have fewer than count slots; the smaller bound keeps the reads inside it.
    for (unsigned i = 0; i < min(count, old.max_fds); i++) {
        fresh->fd[i] = old.fd[i];
        if (fresh->fd[i])
            ref_acquire(*fresh->fd[i]);
    }
    return fresh;
}

// The copied record already points at the caller's table, so sharing needs only a higher count,
// and a caller without a table leaves null in the child. If the copy fails, the child's pointer
// becomes null too.
int copy_files(u32 clone_flags, task& child)
{
    files_table* old = current->files;
    if (!old)
        return 0;
    if (clone_flags & CLONE_FILES) {
        irq_guard guard;
        old->count++;
        return 0;
    }
    child.files = copy_descriptor_table(*old);
    return child.files ? 0 : -ENOMEM;
}

int copy_fs(u32 clone_flags, task& child)
{
    fs_context* old = current->fs;
    if (!old)
        return 0;
    if (clone_flags & CLONE_FS) {
        old->count++;
        return 0;
    }
    fs_context* fresh = fs_context_cache.alloc(MEM_KERNEL);
    if (!fresh) {
        // The copied record still points at the caller's context, on which the child holds no
        // count.
        child.fs = nullptr;
        return -ENOMEM;
    }
    fresh->umask = old->umask;
    fresh->root = old->root;
    // The new context holds references of its own to both directories; exit_fs drops them with
    // dput when the count reaches 0.
    if (fresh->root)
        ref_acquire(*fresh->root);
    fresh->cwd = old->cwd;
    if (fresh->cwd)
        ref_acquire(*fresh->cwd);
    child.fs = fresh;
    return 0;
}

// Requires a caller that still has its handler table, as both paths use it.
int copy_sighand(u32 clone_flags, task& child)
{
    signal_handlers* old = current->sig_handlers;
    if (clone_flags & CLONE_SIGHAND) {
        irq_guard guard;
        old->count++;
        return 0;
    }
    signal_handlers* fresh = handler_table_cache.alloc_raw(MEM_KERNEL);
    child.sig_handlers = fresh;
    if (!fresh)
        return -ENOMEM;
    memcpy(fresh->actions, old->actions, sizeof fresh->actions);
    fresh->count = 1;
    return 0;
}

// The copy of one area, linked into the file's sharing list just behind the original.
vm_area_struct* copy_area(mm_struct& fresh, const vm_area_struct& area)
{
    vm_area_struct* copy = area_record_cache.alloc_raw(MEM_KERNEL);
    if (!copy)
        return nullptr;
    // Everything is copied first, then whatever ties the copy to the old map is reset. The list
    // and tree pointers would otherwise lead into the parent's areas.
    memcpy(static_cast<void*>(copy), &area, sizeof area);
    copy->owner = &fresh;
    copy->flags.clear(area_flag::locked);
    copy->next = nullptr;
    copy->tree_left = copy->tree_right = nullptr;
    copy->tree_height = 0;
    copy->share_link = {};
    fresh.area_count++;
    if (file* mapped = copy->file) {
        ref_acquire(*mapped);
        // A mapping that denies writing counts as one off i_writecount, so the copy takes one off
        // for itself.
        if (copy->flags.has(area_flag::deny_write))
            inode_of(*mapped).i_writecount--;
        copy->share_link.link_at(const_cast<vm_area_struct&>(area).share_link.next);
    }
    return copy;
}

// Appends at the tail, so the child's list keeps the parent's order.
int copy_areas(mm_struct& fresh, mm_struct& old)
{
    vm_area_struct** tail = &fresh.area_list;
    for (vm_area_struct& area : old.areas()) {
        vm_area_struct* copy = copy_area(fresh, area);
        if (!copy)
            return -ENOMEM;
        int error = copy_area_page_tables(fresh, old, area);
        if (!error && copy->ops && copy->ops->open)
            copy->ops->open(*copy);
        *tail = copy;
        tail = &copy->next;
        // A failing area is linked before the return, so that the teardown of the fresh map still
        // finds it and the file reference it holds.
        if (error)
            return -ENOMEM;
    }
    return 0;
}

// The child's locks are not copied, so neither is their count.
mm_struct* copy_address_space(mm_struct& old)
{
    mm_struct* fresh = alloc_mm();
    if (!fresh)
        return nullptr;
    int error;
    {
        sem_guard guard(old.map_sem);
        fresh->code_start = old.code_start;
        fresh->code_end = old.code_end;
        fresh->data_start = old.data_start;
        fresh->data_end = old.data_end;
        fresh->heap_start = old.heap_start;
        fresh->heap_end = old.heap_end;
        fresh->stack_start = old.stack_start;
        fresh->args_start = old.args_start;
        fresh->args_end = old.args_end;
        fresh->env_start = old.env_start;
        fresh->env_end = old.env_end;
        fresh->resident_pages = old.resident_pages;
        fresh->total_pages = old.total_pages;
        fresh->locked_pages = 0;
        fresh->default_area_flags = old.default_area_flags;
        _flush_cache_mm(old);
        error = copy_areas(*fresh, old);
        // A small map stays a plain list. copy_area has counted the areas, so the tree is built
        // only once, when the list is complete.
        if (!error && fresh->area_count >= areas_for_tree)
            build_vma_tree(*fresh);
        // Runs after a failure as well, since the page tables of earlier areas have been gone
        // through by then.
        tlb_flush_mm(old);
    }
    if (error) {
        // By now the guard has released the old map's semaphore. Dropping the single user of the
        // fresh map takes down the areas linked so far.
        drop_mm_user(*fresh);
        return nullptr;
    }
    return fresh;
}

// The last step that can fail, so creation_undo needs no flag for it: on failure the child's
// pointers stay null and the half-built map is already gone.
int copy_mm(u32 clone_flags, task& child)
{
    mm_struct* old = current->mm;
    child.mm = child.running_mm = nullptr;
    if (!old)
        return 0;
    if (clone_flags & CLONE_VM) {
        // The context stays: the caller goes on running under it.
        irq_guard guard;
        old->user_count++;
        child.mm = child.running_mm = old;
        return 0;
    }
    mm_struct* fresh = copy_address_space(*old);
    if (!fresh)
        return -ENOMEM;
    child.mm = child.running_mm = fresh;
    return 0;
}

void itimer_real_expired_for(task& owner)
{
    itimer_real_expired(owner);
}

// Clears what the bitwise copy must not pass on: list heads and links that lead into the caller's
// lists, a timer that may be armed, pending signals and the usage counts. It has to run before the
// child is linked, because it empties the links.
void reset_fresh_state(task& child)
{
    child.children.init();
    wait_queue_init(child.child_exit_wait);
    child.vfork_done = nullptr;
    sem_init(child.exit_lock);
    child.signal_pending = 0;
    child.pending_signals = {};
    child.awaited_signals = {};
    child.queued_signals.init();
    child.itimer_real_left = child.itimer_prof_left = child.itimer_virt_left = 0;
    child.itimer_real_interval = child.itimer_prof_interval = child.itimer_virt_interval = 0;
    timer_init<itimer_real_expired_for>(child.itimer_real_timer, child);
    child.session_leader = false;
    child.old_tty_pgrp = 0;
    child.user_ticks = child.system_ticks = 0;
    child.child_user_ticks = child.child_system_ticks = 0;
    child.cpu_user_ticks = child.cpu_system_ticks = 0;
    child.start_jiffies = jiffies;
    child.all_link = {};
    child.pid_link = {};
    child.sibling_link = {};
    child.runqueue_link = {};
    child.minor_faults = child.major_faults = child.swap_outs = 0;
    child.child_minor_faults = child.child_major_faults = child.child_swap_outs = 0;
}

// With CLONE_PARENT alone the child keeps the copied parents and becomes a sibling of the caller.
// CLONE_VFORK overrides that, since release_vfork_parent finds the waiting semaphore through
// real_parent. The traced flag must be settled before this call: a child that stays traced keeps
// the tracer as its parent.
void set_parents(u32 clone_flags, task& child)
{
    if ((clone_flags & (CLONE_VFORK | CLONE_PARENT)) == CLONE_PARENT)
        return;
    child.real_parent = current;
    if (!child.flags.has(task_flag::traced))
        child.parent = current;
}

// Releases what a failed creation had taken, newest first.
struct creation_undo {
    task& child;
    // Each flag is set only after its step has succeeded, so run never gives back a count that was
    // not taken.
    bool counted = false;
    bool pinned = false;
    bool files = false, fs = false, handlers = false;

    void run()
    {
        if (handlers)
            exit_sighand(child);
        if (fs)
            exit_fs(child);
        if (files)
            exit_files(child);
        if (pinned)
            unpin_modules(child);
        if (counted)
            free_uid_entry(child);
        // The record lies in this block, so it goes last, after the steps that read it.
        free_pages(&child, task_block_order);
    }
};

} // namespace

long create_process(u32 clone_flags, uintptr_t user_stack, exception_frame& frame)
{
    task& self = *current;
    // Only the idle task, pid 0, may ask for CLONE_PID.
    if ((clone_flags & CLONE_PID) && self.pid != 0)
        return -EPERM;
    // The exit would never send a signal that no one may send.
    if ((clone_flags & CLONE_SIGNAL_MASK) > last_sendable_signal)
        return -EINVAL;
    auto* block = static_cast<task_union*>(get_free_pages(MEM_KERNEL, task_block_order));
    if (!block)
        return -ENOMEM;
    task& child = block->record;
    memcpy(static_cast<void*>(&child), &self, sizeof(task));
    creation_undo undo{child};
    int error = -EAGAIN;

    if (uid_entry* entry = child.uid_entry) {
        // The test and the increment share one guard, so no other creation can slip in between.
        // With a limit of 10, a count of 9 passes and a count of 10 fails with -EAGAIN.
        irq_guard guard;
        if (static_cast<u32>(entry->count) >= child.rlimits[RLIMIT_NPROC].rlim_cur) {
            child.uid_entry = nullptr;
            return undo.run(), error;
        }
        entry->count++;
        undo.counted = true;
    }
    if (thread_count >= thread_limit)
        return undo.run(), error;
    pin_modules(child);
    undo.pinned = true;

    // A caller that is itself a vfork child would otherwise hand its flag on, and the new task
    // would later wake a parent that is not waiting for it.
    child.flags.clear(task_flag::used_privilege | task_flag::vfork_child);
    child.flags.clear(static_cast<task_flag>(unused_flag_bit));
    if (!(clone_flags & CLONE_PTRACE))
        child.flags.clear(task_flag::traced | task_flag::trace_syscalls);
    child.flags.set(task_flag::forked_no_exec);
    if (clone_flags & CLONE_VFORK)
        child.flags.set(task_flag::vfork_child);
    child.has_execed = false;
    child.swappable = false;
    child.pid = allocate_pid(clone_flags);
    child.state = task_state::running;
    set_parents(clone_flags, child);
    reset_fresh_state(child);

    error = copy_files(clone_flags, child);
    if (error)
        return undo.run(), error;
    undo.files = true;
    error = copy_fs(clone_flags, child);
    if (error)
        return undo.run(), error;
    undo.fs = true;
    error = copy_sighand(clone_flags, child);
    if (error)
        return undo.run(), error;
    undo.handlers = true;
    error = copy_mm(clone_flags, child);
    if (error)
        return undo.run(), error;
    setup_child_thread(user_stack, child, frame);

    // A sibling tells the parent that it shares with its creator only what the creator itself would: that
    // parent never chose to hear any other signal, and may be a process that the creator could not signal.
    bool sibling = (clone_flags & (CLONE_VFORK | CLONE_PARENT)) == CLONE_PARENT;
    child.exit_notify_signal = sibling ? self.exit_notify_signal : clone_flags & CLONE_SIGNAL_MASK;
    child.parent_death_signal = 0;
    // exit_notify_family compares this with the parent's exec_count to see whether the parent has
    // changed since. A sibling keeps the copied value, which belongs to the parent it shares.
    if (!sibling)
        child.parent_exec_count = self.exec_count;
    child.swappable = true;

    // The slice is split, not duplicated, so forking gains no processor time: 7 ticks become 4 for
    // the child and 3 for the caller. With 1 tick the child gets it, and the caller is left with 0
    // and must reschedule.
    child.time_slice = (self.time_slice + 1) >> 1;
    self.time_slice >>= 1;
    if (self.time_slice == 0)
        self.resched_needed = 1;

    // A vfork child finds this frame's semaphore through its parent's record from its first run on;
    // the pointer is taken back once the child has let go, so it never outlives the frame.
    semaphore vfork_wait{.count = 0};
    if (clone_flags & CLONE_VFORK)
        self.vfork_done = &vfork_wait;
    {
        irq_guard guard;
        link_task(child);
    }
    wake_task(child);
    fork_count++;
    // Read before the wait below, because the child may have exited and been reaped by the time
    // the caller wakes.
    pid_t pid = child.pid;
    if (clone_flags & CLONE_VFORK) {
        // The count starts at 0, so this sleeps until release_vfork_parent raises it, or passes at
        // once if that has already happened.
        sem_down(vfork_wait);
        self.vfork_done = nullptr;
    }
    return pid;
}

mm_struct* alloc_mm()
{
    mm_struct* mm = map_record_cache.alloc(MEM_KERNEL);
    if (!mm)
        return nullptr;
    mm->pgd = alloc_page_dir();
    if (!mm->pgd) {
        map_record_cache.free(*mm);
        return nullptr;
    }
    return mm;
}

// The users of a map together hold one reference to its record. The last user unmaps the areas and
// drops that reference; the record can live on, as after exit_mm, which takes an extra one because
// the exiting task still runs on the map.
void drop_mm_user(mm_struct& mm)
{
    {
        irq_guard guard;
        if (--mm.user_count > 0)
            return;
    }
    // Dirty lines of the dying map would otherwise be written back later, into pages reused by others.
    _flush_cache_mm(mm);
    exit_mmap(mm);
    drop_mm_reference(mm);
}

void drop_mm_reference(mm_struct& mm)
{
    {
        irq_guard guard;
        if (--mm.ref_count > 0)
            return;
    }
    destroy_mm(mm);
}

// Frees just the page directory and the record. The areas must be gone already, which drop_mm_user
// sees to with exit_mmap.
void destroy_mm(mm_struct& mm)
{
    if (&mm == &init_mm)
        panic("destroy_mm: the kernel's address space");
    free_page_dir(mm.pgd);
    map_record_cache.free(mm);
}

// Clearing the flag first makes a second call do nothing, so the parent is woken at most once. The
// pointer is null when the real parent is not waiting, for instance after the child went to the
// reaper.
void release_vfork_parent()
{
    task& self = *current;
    if (!self.flags.has(task_flag::vfork_child))
        return;
    self.flags.clear(task_flag::vfork_child);
    if (semaphore* waiting = self.real_parent->vfork_done)
        sem_up(*waiting);
}

void files_cache_init()
{
    if (!files_cache.create("files_cache") || !fs_context_cache.create("fs_cache", {}) ||
        !handler_table_cache.create("signal_handlers", {}))
        panic("Cannot create files cache");
}

// Takes the record alone; exit_files has freed the separate array and sets before.
void free_files_table(files_table& table)
{
    files_cache.free(table);
}

void free_fs_context(fs_context& context)
{
    fs_context_cache.free(context);
}

void free_signal_handlers(signal_handlers& handlers)
{
    handler_table_cache.free(handlers);
}
