// File locks: POSIX byte ranges owned by a descriptor table, and flock locks owned by an open file.
//
// Nothing is preempted, so the chains change without a lock; a waiter sleeps on its own queue and scans
// again after every wake-up, since the chain may have changed completely meanwhile. A lock is freed only
// once nobody waits on it.

#include <asm/uaccess.h>
#include <kavro/core/log.h>
#include <kavro/core/sched.h>
#include <kavro/core/task.h>
#include <kavro/lib/format.h>
#include <kavro/lib/string.h>
#include <kavro/memory/mm.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/file_lock.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/syscalls.h>

// Grants, converts, tests and removes file locks. A granted lock hangs in two places at once: in
// its inode's chain from `i_flock`, which conflict searches walk, and in this table, which the
// deadlock check and the status text walk. A call turns the user's record or command into terms
// and searches the chain; on a conflict it fails, or sleeps on the blocker's waiter list and
// searches again. A granted POSIX request is merged with its owner's ranges, while a flock request
// replaces the file's earlier lock. Flock locks stand before POSIX ones in the chain, and the
// flock loops rely on it.
constinit list<file_lock, &file_lock::fl_global> file_lock_table;

namespace {

bool is_posix(const file_lock& lock)
{
    return lock.fl_flags.has(lock_flag::posix);
}

bool is_flock(const file_lock& lock)
{
    return lock.fl_flags.has(lock_flag::flock);
}

// The process id counts as well as the descriptor table, so two tasks that share a table are
// different owners and can block each other. `remove_posix_locks` compares the table alone.
bool same_owner(const lock_terms& a, const lock_terms& b)
{
    return a.fl_owner == b.fl_owner && a.fl_pid == b.fl_pid;
}

// Ranges include both ends: 0-9 and 10-19 do not overlap, while 0-10 and 10-19 share byte 10. On
// an overlap two readers get along, and a writer conflicts with either type. Ownership is not
// looked at here; the two functions below do that.
bool locks_conflict(const lock_terms& a, const lock_terms& b)
{
    if (a.fl_end < b.fl_start || b.fl_end < a.fl_start)
        return false;
    switch (a.fl_type) {
    case lock_type::write:
        return true;
    case lock_type::read:
        return b.fl_type == lock_type::write;
    default:
        printk("locks_conflict(): impossible lock type - %d\n", static_cast<int>(a.fl_type));
        return false;
    }
}

bool posix_conflict(const lock_terms& request, const file_lock& lock)
{
    return is_posix(lock) && !same_owner(request, lock) && locks_conflict(request, lock);
}

// The open file is the owner of a flock lock: tasks that share one open file do not conflict, but
// two separate opens by the same task can.
bool flock_conflict(const lock_terms& request, const file_lock& lock)
{
    return is_flock(lock) && request.fl_file != lock.fl_file && locks_conflict(request, lock);
}

// Built from the terms alone, so the copy carries none of the links or waiters of the lock it came
// from. Null when memory runs out, which callers turn into -ENOLCK.
file_lock* copy_lock(const lock_terms& terms)
{
    void* memory = kmalloc(sizeof(file_lock), MEM_KERNEL);
    return memory ? new (memory) file_lock(terms) : nullptr;
}

// Freeing a lock that is still queued on or queued somewhere would leave pointers into freed
// memory, so both cases stop the kernel. `unlink_lock` empties the waiter list first. The
// destructor is called by hand because `copy_lock` built the object in kmalloc memory.
void free_lock(file_lock& lock)
{
    if (lock.fl_wait.has_sleepers())
        panic("Attempting to free lock with active wait queue");
    if (!lock.fl_waiters.empty() || lock.fl_block.linked())
        panic("Attempting to free lock with active block list");
    lock.~file_lock();
    kfree(&lock);
}

// A waiter has a single `fl_block` link and so hangs on one blocker at a time. New waiters go to
// the back, and `wake_lock_waiters` starts at the front, so they are woken in the order they came.
void locks_insert_block(file_lock& blocker, file_lock& waiter)
{
    if (waiter.fl_block.linked()) {
        printk(KERN_ERR "locks_insert_block: remove duplicated lock (pid=%d %ld-%ld type=%d)\n",
               waiter.fl_pid, static_cast<long>(waiter.fl_start), static_cast<long>(waiter.fl_end),
               static_cast<int>(waiter.fl_type));
        waiter.fl_block.unlink();
    }
    blocker.fl_waiters.push_back(waiter);
}

void locks_remove_block(file_lock& waiter)
{
    waiter.fl_block.unlink();
}

// Wakes everyone who waits on the lock. With `wait` the caller gives way until they have left its list;
// otherwise it takes them off itself.
void wake_lock_waiters(file_lock& lock, bool wait)
{
    // The head is read afresh on each round, because a woken waiter may have taken itself off. The
    // loop ends only with an empty list, which `free_lock` demands.
    while (file_lock* waiter = lock.fl_waiters.first()) {
        if (waiter->fl_notify)
            waiter->fl_notify(*waiter);
        wake_queue(waiter->fl_wait);
        // Yielding makes sense only while somebody sleeps on the waiter's queue, since only a
        // sleeper can run and leave the list. A waiter that is still at the head after one yield
        // is taken off below.
        if (wait && waiter->fl_wait.has_sleepers()) {
            yield_processor();
            if (lock.fl_waiters.first() != waiter)
                continue;
        }
        locks_remove_block(*waiter);
    }
}

// `place` is the link that will point at the lock, either `i_flock` or the `fl_chain` of the lock
// before, so one piece of code inserts at the head, in the middle and at the end.
void insert_lock(file_lock*& place, file_lock& lock)
{
    lock.fl_chain = place;
    place = &lock;
    file_lock_table.push_front(lock);
}

// The lock leaves the chain before its waiters wake, so their new search no longer finds it.
// `place` then names the successor, and a walk can go on from the same link. With `wait` the
// processor may be yielded, and the lock that contains `place` may be gone afterwards.
void unlink_lock(file_lock*& place, bool wait)
{
    file_lock& lock = *place;
    place = lock.fl_chain;
    lock.fl_chain = nullptr;
    lock.fl_global.unlink();
    wake_lock_waiters(lock, wait);
    free_lock(lock);
}

// Whether the owner of `blocker`, through the locks that it and others wait for, waits for the requester.
bool posix_deadlock_check(const lock_terms& request, const file_lock& blocker)
{
    // Say A holds lock 1, and B holds lock 2 and sleeps on lock 1. When A asks for lock 2, the
    // trail starts at B, finds B waiting on lock 1, and lock 1 belongs to A: sleeping would close
    // the circle, so the answer is true.
    lock_terms owner = blocker;
    // Each step moves to another owner, so there can be no more steps than locks.
    for (size_t steps = file_lock_table.count() + 1; steps > 0; steps--) {
        file_lock* awaited = nullptr;
        for (file_lock& granted : file_lock_table) {
            for (file_lock& waiter : granted.fl_waiters)
                if (same_owner(waiter, owner)) {
                    awaited = &granted;
                    break;
                }
            if (awaited)
                break;
        }
        // An owner that waits for no lock ends the trail, so there is no circle.
        if (!awaited)
            return false;
        if (same_owner(*awaited, request))
            return true;
        owner = *awaited;
    }
    // The step limit also ends a trail that goes round among other owners without reaching the
    // requester.
    return false;
}

// Sleeps until the blocker goes or changes, or a signal comes.
void wait_behind(file_lock& blocker, file_lock& waiter)
{
    scoped_waiter sleeper(waiter.fl_wait, task_state::interruptible);
    sleeper.prepare();
    locks_insert_block(blocker, waiter);
    sleeper.sleep();
    // A wake-up may have taken the waiter off already, but after a signal it is still linked. It
    // must be off before the return, because POSIX requests live on the stack of the sleeping
    // call. The blocker may have been freed by now, so it is not touched again.
    locks_remove_block(waiter);
}

// Gives the first conflict in chain order, which need not be the lowest in the file. Null means
// that the range is free at this moment, and holds only until the caller sleeps.
file_lock* first_posix_conflict(inode& node, const lock_terms& request)
{
    for (file_lock* lock = node.i_flock; lock; lock = lock->fl_chain)
        if (posix_conflict(request, *lock))
            return lock;
    return nullptr;
}

// A request from the user's record; false for one that makes no sense.
bool posix_lock_from_user(file& opened, lock_terms& lock, const flock_record& record)
{
    lock = {};
    lock.fl_flags = lock_flag::posix;
    if (record.l_type < F_RDLCK || record.l_type > F_UNLCK)
        return false;
    // The cast relies on `lock_type` using the same numbers as F_RDLCK, F_WRLCK and F_UNLCK;
    // `fcntl_get_lock` casts back the same way.
    lock.fl_type = static_cast<lock_type>(record.l_type);
    s64 base;
    switch (record.l_whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = static_cast<off_t>(opened.f_pos);
        break;
    case SEEK_END:
        base = static_cast<off_t>(inode_of(opened).i_size);
        break;
    default:
        return false;
    }
    // The sum is formed in 64 bits, so that it can be checked against `max_lock_offset` before it
    // is narrowed to `off_t`.
    s64 start = base + record.l_start;
    if (start < 0 || start > max_lock_offset || record.l_len < 0)
        return false;
    // Start 100 with length 50 gives the inclusive range 100-149. Length 0 means up to the end of
    // the file however far it grows, and is stored as `max_lock_offset`; an end beyond that is cut
    // to the same value.
    s64 end = start + record.l_len - 1;
    lock.fl_start = static_cast<off_t>(start);
    lock.fl_end = record.l_len == 0 || end > max_lock_offset ? max_lock_offset : static_cast<off_t>(end);
    lock.fl_file = &opened;
    lock.fl_owner = current->files;
    lock.fl_pid = current->pid;
    return true;
}

bool flock_lock_from_cmd(file& opened, lock_terms& lock, unsigned command)
{
    if (!opened.f_dentry)
        return false;
    lock = {};
    switch (command & ~unsigned(LOCK_NB)) {
    case LOCK_SH:
        lock.fl_type = lock_type::read;
        break;
    case LOCK_EX:
        lock.fl_type = lock_type::write;
        break;
    case LOCK_UN:
        lock.fl_type = lock_type::unlock;
        break;
    default:
        return false;
    }
    lock.fl_flags = lock_flag::flock;
    // A flock lock covers the whole lockable range, so any two overlap and `locks_conflict`
    // decides by type alone. `fl_owner` and `fl_pid` stay as cleared, since `fl_file` tells the
    // owners apart.
    lock.fl_start = 0;
    lock.fl_end = max_lock_offset;
    lock.fl_file = &opened;
    return true;
}

int flock_apply(file& opened, const lock_terms& request, bool wait)
{
    inode& node = inode_of(opened);
    // The new lock is allocated before the chain is touched, so running out of memory leaves the
    // file's old lock in place. An unlock needs no new lock, and `fresh` stays empty.
    owned<file_lock> fresh;
    if (request.fl_type != lock_type::unlock) {
        fresh.reset(copy_lock(request));
        if (!fresh)
            return -ENOLCK;
    }
    auto release_fresh = [&] {
        if (file_lock* unused = fresh.detach())
            free_lock(*unused);
    };
    for (bool again = true; again;) {
        again = false;
        // Flock locks are inserted at the head, and POSIX locks go beside their owner's or at the
        // end, so the walk can stop at the first lock that is not a flock.
        for (file_lock** place = &node.i_flock; *place && is_flock(**place); place = &(*place)->fl_chain) {
            if ((*place)->fl_file != &opened)
                continue;
            if ((*place)->fl_type == request.fl_type) {
                release_fresh();
                return 0;
            }
            // A conversion lets those waiting on the old lock go first.
            unlink_lock(*place, request.fl_type != lock_type::unlock);
            // The chain may have changed while `unlink_lock` yielded, so the search starts again
            // from the head.
            again = true;
            break;
        }
    }
    if (request.fl_type == lock_type::unlock)
        return 0;

    for (;;) {
        // The file's old lock is gone by now: a conversion that is interrupted here, or refused
        // with -EAGAIN below, leaves the file without a lock.
        if (signal_pending()) {
            release_fresh();
            return -ERESTARTSYS;
        }
        file_lock* blocker = nullptr;
        for (file_lock* lock = node.i_flock; lock && is_flock(*lock); lock = lock->fl_chain)
            if (flock_conflict(*fresh, *lock)) {
                blocker = lock;
                break;
            }
        if (!blocker) {
            // Nothing sleeps between the empty search and this insertion, so no conflicting lock
            // can slip in. `detach` hands the lock over to the chain.
            insert_lock(node.i_flock, *fresh.detach());
            return 0;
        }
        if (!wait) {
            release_fresh();
            return -EAGAIN;
        }
        wait_behind(*blocker, *fresh);
    }
}

bool maps_shared(inode& node)
{
    // One mapping that may be shared is enough. `fcntl_set_lock` then refuses locks on a file with
    // mandatory locking, since loads and stores through memory are not calls that could be held
    // up.
    for (vm_area_struct& area : node.i_mapping->areas)
        if (area.flags.has(area_flag::may_share))
            return true;
    return false;
}

void lock_status_line(text_writer& text, const file_lock& lock, int number, const char* prefix)
{
    text.print("%d:%s ", number, prefix);
    // A waiting probe from `locks_mandatory_area` may carry no file; its line then shows device 0
    // and inode 0. Such probes are marked `access_check` and appear as ACCESS.
    const inode* node = lock.fl_file && lock.fl_file->f_dentry ? lock.fl_file->f_dentry->d_inode : nullptr;
    if (is_flock(lock)) {
        text.put("FLOCK  ADVISORY  ");
    } else {
        bool mandatory = node && has_mandatory_locking(*node);
        text.print("%6s %s ", lock.fl_flags.has(lock_flag::access_check) ? "ACCESS" : "POSIX ",
                   mandatory ? "MANDATORY" : "ADVISORY ");
    }
    text.print("%s ", lock.fl_type == lock_type::read ? "READ " : "WRITE");
    text.print("%d %s:%ld %ld %ld ", lock.fl_pid, kdevname(node ? node->i_dev : 0),
               static_cast<long>(node ? node->i_ino : 0), static_cast<long>(lock.fl_start),
               static_cast<long>(lock.fl_end));
    text.print("%08lx %08lx %08lx %08lx %08lx\n", reinterpret_cast<unsigned long>(&lock),
               reinterpret_cast<unsigned long>(lock.fl_global.prev),
               reinterpret_cast<unsigned long>(lock.fl_global.next),
               reinterpret_cast<unsigned long>(lock.fl_chain),
               reinterpret_cast<unsigned long>(lock.fl_block.next));
}

// A request that conflicts waits behind the lock in its way, until none is left or it may not wait.
int wait_out_conflicts(inode& node, file_lock& request, bool wait)
{
    // A request that may not wait gets -EAGAIN even where waiting would deadlock. The deadlock
    // check runs again on each round, because the next blocker may have another owner.
    while (file_lock* blocker = first_posix_conflict(node, request)) {
        if (!wait)
            return -EAGAIN;
        if (posix_deadlock_check(request, *blocker))
            return -EDEADLK;
        if (signal_pending())
            return -ERESTARTSYS;
        wait_behind(*blocker, request);
    }
    return 0;
}

// Where a request meets its owner's locks on the file: the place in the chain after them, the terms that
// now carry its range (the request's own, or a lock that took them over), and the locks of another type
// that reach beyond the range on the left and on the right.
struct owner_merge {
    // A link rather than a lock, since insertion writes through it. When `right` is set, this is
    // the link that points at it, so new locks go in front of it.
    file_lock** place;
    lock_terms* caller;
    file_lock* left = nullptr;
    file_lock* right = nullptr;
    bool added = false; // a lock in the chain now carries the range
};

// Locks of the same type that touch the range grow into one; those of another type inside it are taken
// over or dropped.
owner_merge merge_with_owner(inode& node, file_lock& request)
{
    // An owner's POSIX locks stand together in ascending order, so the loop below can stop at the
    // first lock of anyone else. For an owner without locks this walk ends at the null link that
    // closes the chain, and the new lock goes there.
    file_lock** place = &node.i_flock;
    while (*place && !(is_posix(**place) && same_owner(**place, request)))
        place = &(*place)->fl_chain;

    lock_terms* caller = &request;
    file_lock* left = nullptr;
    file_lock* right = nullptr;
    bool added = false;
    // Ranges end at 0x7fffffff, so the neighbours are compared in 64 bits.
    while (file_lock* lock = *place) {
        if (!is_posix(*lock) || !same_owner(*lock, request))
            break;
        s64 start = caller->fl_start;
        s64 end = caller->fl_end;
        if (lock->fl_type == caller->fl_type) {
            // Ranges that only touch are joined too. With read locks 0-9 and 20-29 held, a read
            // request for 10-19 grows the first to 0-19. That lock becomes the caller, touches
            // 20-29 and ends as 0-29, and the second lock is unlinked.
            if (s64{lock->fl_end} < start - 1) {
                place = &lock->fl_chain;
                continue;
            }
            if (s64{lock->fl_start} > end + 1)
                break;
            // Both sides take the union: the lock because it stays in the chain, the caller
            // because the locks that follow are compared with the grown range.
            if (lock->fl_start > caller->fl_start)
                lock->fl_start = caller->fl_start;
            else
                caller->fl_start = lock->fl_start;
            if (lock->fl_end < caller->fl_end)
                lock->fl_end = caller->fl_end;
            else
                caller->fl_end = lock->fl_end;
            if (added) {
                unlink_lock(*place, false);
                continue;
            }
            caller = lock;
            added = true;
        } else {
            if (lock->fl_end < caller->fl_start) {
                place = &lock->fl_chain;
                continue;
            }
            if (lock->fl_start > caller->fl_end)
                break;
            // An unlock has nothing to insert, so it counts as added from the first lock it meets.
            // Locks inside its range are then unlinked below instead of being taken over.
            if (caller->fl_type == lock_type::unlock)
                added = true;
            // One lock can be both: a write request for 10-19 inside a read lock 0-29 sets `left`
            // and `right` to it, which tells `trim_neighbours` to split.
            if (lock->fl_start < caller->fl_start)
                left = lock;
            if (lock->fl_end > caller->fl_end) {
                right = lock;
                break;
            }
            if (lock->fl_start >= caller->fl_start) {
                if (added) {
                    unlink_lock(*place, false);
                    continue;
                }
                // The first old lock inside the range is reused for the request. Its waiters are
                // woken because they may not conflict with the new type.
                wake_lock_waiters(*lock, false);
                lock->fl_start = caller->fl_start;
                lock->fl_end = caller->fl_end;
                lock->fl_type = caller->fl_type;
                lock->fl_private = caller->fl_private;
                caller = lock;
                added = true;
            }
        }
        place = &lock->fl_chain;
    }
    return {place, caller, left, right, added};
}

// The locks that reach beyond the range are cut back to its sides; one lock that reaches beyond both is
// split in two, the spare taking its left part.
void trim_neighbours(owner_merge& merge, owned<file_lock>& spare_left)
{
    const lock_terms& caller = *merge.caller;
    file_lock* left = merge.left;
    if (file_lock* right = merge.right) {
        if (left == right) {
            // `merge.place` still leads to the right part, or to a new lock put before it, so the
            // spare lands in front of both. A held 0-29 around 10-19 becomes 0-9 and 20-29. Only
            // the terms are copied; the waiters stay on the right part and are woken below.
            left = spare_left.detach();
            static_cast<lock_terms&>(*left) = *right;
            insert_lock(*merge.place, *left);
        }
        // `right` reached beyond the range, so this start cannot pass `max_lock_offset`. Likewise
        // `left` began before it, so the subtraction below cannot go under zero.
        right->fl_start = caller.fl_end + 1;
        wake_lock_waiters(*right, false);
    }
    if (left) {
        left->fl_end = caller.fl_start - 1;
        wake_lock_waiters(*left, false);
    }
}

} // namespace

// The result points at the lock in the chain, not at a copy, so it must be read before the caller
// does anything that may sleep.
file_lock* posix_test_lock(file& opened, const file_lock& request)
{
    return first_posix_conflict(inode_of(opened), request);
}

// Queues the waiter without sleeping. The waiter must stay alive until a wake-up or
// `posix_unblock_lock` takes it off the list.
void posix_block_lock(file_lock& blocker, file_lock& waiter)
{
    locks_insert_block(blocker, waiter);
}

void posix_unblock_lock(file_lock& waiter)
{
    locks_remove_block(waiter);
}

int posix_lock_file(file& opened, file_lock& request, bool wait)
{
    inode& node = inode_of(opened);
    // Both spares are taken before the chain changes, so that a change is never left half done.
    owned<file_lock> spare_new(copy_lock(request));
    owned<file_lock> spare_left(copy_lock(request));
    auto release_spares = [&](int result) {
        if (file_lock* unused = spare_new.detach())
            free_lock(*unused);
        if (file_lock* unused = spare_left.detach())
            free_lock(*unused);
        return result;
    };
    if (!spare_new || !spare_left)
        return release_spares(-ENOLCK);
    // An unlock only takes from its owner's own locks, so it conflicts with nobody and never
    // waits.
    if (request.fl_type != lock_type::unlock)
        if (int error = wait_out_conflicts(node, request, wait))
            return release_spares(error);

    // The merge may widen `request` itself to cover locks that it joined, so its range is not
    // necessarily the one asked for afterwards.
    owner_merge merge = merge_with_owner(node, request);
    if (!merge.added) {
        if (request.fl_type == lock_type::unlock)
            return release_spares(0);
        file_lock& fresh = *spare_new.detach();
        static_cast<lock_terms&>(fresh) = *merge.caller;
        insert_lock(*merge.place, fresh);
    }
    trim_neighbours(merge, spare_left);
    return release_spares(0);
}

int fcntl_get_lock(unsigned fd, user_ptr<flock_record> user_record)
{
    flock_record record;
    if (copy_from_user(&record, user_record, sizeof record))
        return -EFAULT;
    if (record.l_type != F_RDLCK && record.l_type != F_WRLCK)
        return -EINVAL;
    ref<file> opened = get_file_ref(fd);
    if (!opened)
        return -EBADF;
    if (!has_inode(*opened))
        return -EINVAL;
    file_lock request;
    if (!posix_lock_from_user(*opened, request, record))
        return -EINVAL;

    const lock_terms* conflict = nullptr;
    bool generic = true;
    if (auto lock = operation_of(*opened, &file_operations::lock)) {
        int answer = lock(*opened, F_GETLK, request);
        if (answer < 0)
            return answer;
        // A file system that answers for itself leaves the result in `request`: type unlock for a
        // free range, otherwise the lock in the way. `lock_use_generic_test` passes the question
        // on to the inode's chain.
        if (answer != lock_use_generic_test) {
            generic = false;
            if (request.fl_type != lock_type::unlock)
                conflict = &request;
        }
    }
    if (generic)
        conflict = posix_test_lock(*opened, request);

    // Without a conflict only the type changes, and the other fields go back as the user sent
    // them. A lock on 100-149 is reported as start 100 and length 50, one that runs to
    // `max_lock_offset` as length 0.
    record.l_type = F_UNLCK;
    if (conflict) {
        record.l_type = static_cast<s16>(conflict->fl_type);
        record.l_whence = SEEK_SET;
        record.l_start = conflict->fl_start;
        record.l_pid = conflict->fl_pid;
        record.l_len = conflict->fl_end == max_lock_offset ? 0 : conflict->fl_end - conflict->fl_start + 1;
    }
    return copy_to_user(user_record, &record, sizeof record) ? -EFAULT : 0;
}

int fcntl_set_lock(unsigned fd, unsigned command, user_ptr<flock_record> user_record)
{
    flock_record record;
    if (copy_from_user(&record, user_record, sizeof record))
        return -EFAULT;
    // The reference keeps the file alive while the request sleeps, even if the descriptor is
    // closed. The comparison at the end therefore cannot mistake a new file at the same address
    // for this one.
    ref<file> opened = get_file_ref(fd);
    if (!opened)
        return -EBADF;
    if (!has_inode(*opened))
        return -EINVAL;
    inode& node = inode_of(*opened);
    if (has_mandatory_locking(node) && maps_shared(node))
        return -EAGAIN;
    file_lock request;
    if (!posix_lock_from_user(*opened, request, record))
        return -EINVAL;
    switch (request.fl_type) {
    case lock_type::read:
        if (!is_readable(*opened))
            return -EBADF;
        break;
    case lock_type::write:
        if (!is_writable(*opened))
            return -EBADF;
        break;
    case lock_type::unlock:
        break;
    default:
        return -EINVAL;
    }
    // The file system hears of the request first and can refuse it. An answer that is not negative
    // goes on to the inode's chain, so the lock is recorded there as well.
    if (auto lock = operation_of(*opened, &file_operations::lock)) {
        int answer = lock(*opened, static_cast<int>(command), request);
        if (answer < 0)
            return answer;
    }
    bool wait = command == static_cast<unsigned>(F_SETLKW);
    if (int error = posix_lock_file(*opened, request, wait))
        return error;
    // A sharer may have closed the descriptor while the request slept: a lock granted then would belong
    // to a file that is no longer open here, and nothing would ever remove it.
    if (wait && current->files->file_at(fd) != opened.get()) {
        remove_posix_locks(*opened, current->files);
        return -EBADF;
    }
    return 0;
}

long sys_flock(unsigned fd, unsigned command)
{
    ref<file> opened = get_file_ref(fd);
    if (!opened)
        return -EBADF;
    lock_terms request;
    if (!flock_lock_from_cmd(*opened, request, command))
        return -EINVAL;
    if (request.fl_type != lock_type::unlock && !opened->f_mode.raw())
        return -EBADF;
    bool wait = !(command & (LOCK_NB | LOCK_UN));
    return flock_apply(*opened, request, wait);
}

int locks_mandatory_any(inode& node)
{
    // Range and type do not matter here: a single POSIX lock held through another descriptor table
    // is enough.
    for (file_lock* lock = node.i_flock; lock; lock = lock->fl_chain)
        if (is_posix(*lock) && lock->fl_owner != current->files)
            return -EAGAIN;
    return 0;
}

int locks_mandatory_area(lock_type kind, inode& node, file* through, loff_t offset, size_t count)
{
    // An empty access touches nothing, and no range reaches beyond the last lockable byte.
    if (count == 0)
        return 0;
    // Ten bytes at offset 5 are checked as 5-14. An access wholly beyond `max_lock_offset` is
    // checked at that last byte, so a lock that runs to the end of the file stops it too.
    loff_t last = offset + static_cast<loff_t>(count) - 1;
    file_lock probe;
    probe.fl_flags = lock_flag::posix | lock_flag::access_check;
    probe.fl_owner = current->files;
    probe.fl_pid = current->pid;
    probe.fl_file = through;
    probe.fl_type = kind == lock_type::write ? lock_type::write : lock_type::read;
    probe.fl_start = static_cast<off_t>(min<loff_t>(max<loff_t>(offset, 0), max_lock_offset));
    probe.fl_end = static_cast<off_t>(min<loff_t>(last, max_lock_offset));

    // The probe never enters the chain. It only queues as a waiter, so success leaves nothing to
    // release.
    while (file_lock* blocker = first_posix_conflict(node, probe)) {
        if (through && is_nonblocking(*through))
            return -EAGAIN;
        if (signal_pending())
            return -ERESTARTSYS;
        if (posix_deadlock_check(probe, *blocker))
            return -EDEADLK;
        wait_behind(*blocker, probe);
        if (!is_mandatory_mode(node.i_mode))
            return -EDEADLK;
    }
    return 0;
}

namespace {

// Takes off the inode's locks that `picked` chooses. The file's own lock operation hears of each, and may
// change the list, so the walk starts again after it.
template <typename Choice>
void remove_locks(file& opened, Choice picked)
{
    inode& node = inode_of(opened);
    auto lock_operation = operation_of(opened, &file_operations::lock);
    for (file_lock** place = &node.i_flock; *place;) {
        file_lock& lock = **place;
        if (!picked(lock)) {
            place = &lock.fl_chain;
            continue;
        }
        // `unlink_lock` frees the lock, so the terms that the file system needs for its own unlock
        // are copied first.
        file_lock undo(static_cast<const lock_terms&>(lock));
        undo.fl_type = lock_type::unlock;
        unlink_lock(*place, false);
        if (lock_operation) {
            lock_operation(opened, F_SETLK, undo);
            place = &node.i_flock;
        }
    }
}

} // namespace

// Chooses by descriptor table alone, whichever of the tasks sharing it took the lock.
void remove_posix_locks(file& opened, files_table* owner)
{
    remove_locks(opened, [owner](const file_lock& lock) { return is_posix(lock) && lock.fl_owner == owner; });
}

void remove_flock_locks(file& opened)
{
    if (!has_inode(opened))
        return;
    remove_locks(opened,
                 [&opened](const file_lock& lock) { return is_flock(lock) && lock.fl_file == &opened; });
}

int get_locks_text(char* page, char*& start, off_t offset, int count)
{
    start = page;
    if (offset < 0 || count <= 0)
        return 0;
    off_t position = 0;
    int copied = 0;
    auto emit = [&](const char* line, size_t length) {
        off_t line_end = position + static_cast<off_t>(length);
        // Lines outside the window only move `position` on. With offset 100 and count 50, a line
        // at 90-130 is copied without its first 10 bytes, and the 30 that remain go right behind
        // what was copied before.
        if (line_end > offset && position < offset + count) {
            off_t from = max(offset, position);
            off_t to = min<off_t>(line_end, offset + count);
            memcpy(page + copied, line + (from - position), static_cast<size_t>(to - from));
            copied += static_cast<int>(to - from);
        }
        position = line_end;
    };
    int number = 0;
    for (file_lock& lock : file_lock_table) {
        number++;
        char line[160];
        text_writer text(line);
        lock_status_line(text, lock, number, "");
        emit(text.text(), text.length());
        // Waiters are listed under their blocker and repeat its number, which shows what they wait
        // for.
        for (file_lock& waiter : lock.fl_waiters) {
            text_writer waiting(line);
            lock_status_line(waiting, waiter, number, " ->");
            emit(waiting.text(), waiting.length());
        }
        if (position >= offset + count)
            break;
    }
    return copied;
}
