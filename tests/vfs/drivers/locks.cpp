// Record and flock locks, driven from inside the kernel: seeded requests against a byte map, deadlock
// detection between two tasks, and the locks that close and exit leave behind.

#include "common.h"

#include <asm/thread_state.h>
#include <kavro/abi/sched.h>
#include <kavro/core/initcall.h>
#include <kavro/core/sched.h>
#include <kavro/lib/format.h>
#include <kavro/vfs/file_lock.h>
#include <kavro/vfs/syscalls.h>
#include <support/check.h>
#include <support/seeded.h>

using namespace fixture;

namespace {

// Bytes 0 to 63 each have a cell; the last cell stands for everything from 64 to the end of the file.
constexpr int cells = 65;
// Three are enough for a cycle of two with another waiting behind them.
constexpr int owners = 3;

// One row for each owner, because several owners may hold read locks on the same byte.
struct byte_map {
    lock_type held[owners][cells];
};

// Only the addresses count: fl_owner compares by pointer, and since the tables form one array,
// check_chain can turn an owner back into its index by subtraction.
files_table owner_tables[owners];

// Describes a record lock for one of the made-up owners. Both ends are inclusive, so 0 to 9 is ten
// bytes. The pid of 100 + owner is what later checks look for in F_GETLK and in the text of the
// locks.
lock_terms request_of(file& opened, int owner, lock_type type, off_t start, off_t end)
{
    lock_terms terms;
    terms.fl_owner = &owner_tables[owner];
    terms.fl_pid = 100 + owner;
    terms.fl_file = &opened;
    terms.fl_flags = lock_flag::posix;
    terms.fl_type = type;
    terms.fl_start = start;
    terms.fl_end = end;
    return terms;
}

// Maps the last byte of a range to its cell. Only max_lock_offset may lie beyond the map; another
// end of 65 or more would index outside it.
int cell_end(off_t end)
{
    return end == max_lock_offset ? cells - 1 : static_cast<int>(end);
}

// Says whether another owner stands in the way: a write lock blocks any lock, a read lock blocks
// only a write. An owner's own locks do not count, so it can convert them freely, and an unlock is
// never refused.
bool model_conflicts(const byte_map& model, int owner, lock_type type, int first, int last)
{
    if (type == lock_type::unlock)
        return false;
    for (int other = 0; other < owners; other++) {
        if (other == owner)
            continue;
        for (int cell = first; cell <= last; cell++) {
            lock_type theirs = model.held[other][cell];
            if (theirs == lock_type::write || (theirs == lock_type::read && type == lock_type::write))
                return true;
        }
    }
    return false;
}

// The chain must say what the model says, with each owner's locks sorted, apart and merged.
void check_chain(const inode& node, const byte_map& model)
{
    // Rebuilt from the chain alone and compared with the model cell by cell at the end.
    byte_map seen;
    for (auto& row : seen.held)
        for (lock_type& cell : row)
            cell = lock_type::unlock;
    // The last lock seen of each owner. Locks of different owners may overlap when both are reads,
    // so order is checked within one owner only.
    const file_lock* previous[owners] = {};
    for (const file_lock* lock = node.i_flock; lock; lock = lock->fl_chain) {
        int owner = static_cast<int>(lock->fl_owner - owner_tables);
        // The index must be proved good before it is used on the arrays below.
        if (!CHECK(owner >= 0 && owner < owners))
            return;
        if (const file_lock* before = previous[owner]) {
            CHECK_LT(before->fl_end, lock->fl_start);
            // Neighbours of one type need a free byte between them: reads of 0 to 4 and 5 to 9
            // should have become one lock. The sum is done in 64 bits because fl_end may be
            // max_lock_offset, where adding 1 would overflow.
            if (before->fl_type == lock->fl_type)
                CHECK_LT(s64{before->fl_end} + 1, s64{lock->fl_start});
        }
        previous[owner] = lock;
        for (int cell = static_cast<int>(lock->fl_start); cell <= cell_end(lock->fl_end); cell++)
            seen.held[owner][cell] = lock->fl_type;
    }
    for (int owner = 0; owner < owners; owner++)
        for (int cell = 0; cell < cells; cell++)
            if (!CHECK_EQ(seen.held[owner][cell], model.held[owner][cell])) {
                NOTE("owner", owner);
                NOTE("cell", cell);
                return;
            }
}

// The seed is fixed, so a failure at some step comes again at the same step on the next run.
seeded::congruential sequence{0x5eed1234};

// Sends 3000 random requests to the kernel and to the simple model, and compares the whole chain
// after each one. The requests do not wait, so a conflict shows as -EAGAIN and the single task
// cannot block itself.
void check_against_byte_map(file& opened)
{
    byte_map model;
    for (auto& row : model.held)
        for (lock_type& cell : row)
            cell = lock_type::unlock;
    constexpr lock_type types[] = {lock_type::read, lock_type::write, lock_type::unlock};
    for (int step = 0; step < 3000; step++) {
        int owner = static_cast<int>(sequence.below(owners));
        lock_type type = types[sequence.below(3)];
        off_t start = static_cast<off_t>(sequence.below(64));
        bool to_end = sequence.below(4) == 0;
        // A quarter of the ranges run to the end of the file. The others stay within byte 63: from
        // start 60 the end is 60 to 63, and from 63 it can only be 63.
        off_t end = to_end ? max_lock_offset : start + static_cast<off_t>(sequence.below(64 - start));
        file_lock request(request_of(opened, owner, type, start, end));
        // Worked out before the call, while the model still shows the state that the request
        // meets.
        int expected = model_conflicts(model, owner, type, start, cell_end(end)) ? -EAGAIN : 0;
        if (!CHECK_EQ(posix_lock_file(opened, request, false), expected)) {
            NOTE("step", step);
            return;
        }
        // A refused request must change nothing, so the model is left alone and check_chain finds
        // out if the kernel changed something.
        if (expected == 0)
            for (int cell = start; cell <= cell_end(end); cell++)
                model.held[owner][cell] = type;
        check_chain(inode_of(opened), model);
    }
    // The later checks use the same inode and expect to start with an empty chain.
    for (int owner = 0; owner < owners; owner++)
        remove_posix_locks(opened, &owner_tables[owner]);
    CHECK(!inode_of(opened).i_flock);
}

// The splits and merges that a byte map cannot tell apart from a wrong count of locks.
void check_shapes(file& opened)
{
    inode& node = inode_of(opened);
    // One owner makes all the requests, so none can conflict and only splitting, merging and
    // replacing are at work.
    auto lock = [&](lock_type type, off_t start, off_t end) {
        file_lock request(request_of(opened, 0, type, start, end));
        return posix_lock_file(opened, request, false);
    };
    // Packs the chain into one number, shifting by three decimal digits for each lock and adding
    // start * 10 + type, where a read counts 0 and a write 1. Ends are left out, so one is checked
    // separately below.
    auto chain = [&] {
        long long shape = 0;
        for (const file_lock* each = node.i_flock; each; each = each->fl_chain)
            shape = shape * 1000 + each->fl_start * 10 + static_cast<int>(each->fl_type);
        return shape;
    };
    CHECK_EQ(lock(lock_type::write, 0, 99), 0);
    CHECK_EQ(lock(lock_type::write, 100, 199), 0);
    // The two ranges touch at 99 and 100 and have one type, so a single write lock from 0 is left.
    CHECK_EQ(chain(), 1);
    CHECK_EQ(node.i_flock->fl_end, 199);
    CHECK_EQ(lock(lock_type::read, 50, 59), 0);
    // A read inside the write splits it in three: write from 0 gives 1, read from 50 gives 500,
    // write from 60 gives 601.
    CHECK_EQ(chain(), (1 * 1000 + 500) * 1000 + 601);
    CHECK_EQ(lock(lock_type::unlock, 0, max_lock_offset), 0);
    CHECK(!node.i_flock);
    // Ending at the last byte: the merge test must not wrap.
    CHECK_EQ(lock(lock_type::write, 20, 30), 0);
    CHECK_EQ(lock(lock_type::write, 10, max_lock_offset), 0);
    CHECK_EQ(chain(), 101);
    CHECK_EQ(lock(lock_type::write, 0, 4), 0);
    // Bytes 5 to 9 are free between the two locks, so they stay apart.
    CHECK_EQ(chain(), 1 * 1000 + 101);
    CHECK_EQ(lock(lock_type::unlock, 70, 79), 0);
    CHECK_EQ(lock(lock_type::unlock, 500, 600), 0);
    // The holes cut the lock from 10 into pieces that start at 10, 80 and 601. The last one, 6011,
    // has four digits and runs into the group before it, but the expected sum is built the same
    // way.
    CHECK_EQ(chain(), ((1 * 1000 + 101) * 1000 + 801) * 1000 + 6011);
    CHECK_EQ(lock(lock_type::unlock, 0, max_lock_offset), 0);
    // Unlocking where nothing is held is no error.
    CHECK_EQ(lock(lock_type::unlock, 0, max_lock_offset), 0);
}

// A result of 1 is neither success nor a negative error, so it means that the thread is still
// waiting. The struct lives on the starter's stack, which is why the starter must see the request
// finish before it returns.
struct waiting_request {
    file* opened;
    int owner;
    off_t start, end;
    int result = 1;
};

// The body of a kernel thread: it asks for a write lock, sleeps inside the call while the lock is
// refused, and stores the answer only after that.
int wait_for_lock(void* argument)
{
    auto& wanted = *static_cast<waiting_request*>(argument);
    file_lock request(request_of(*wanted.opened, wanted.owner, lock_type::write, wanted.start, wanted.end));
    wanted.result = posix_lock_file(*wanted.opened, request, true);
    return 0;
}

// Sleeps a few ticks so that the new or woken threads can run until they finish or block; without
// it the results would be read too early.
void let_others_run()
{
    sleep_ticks(3, task_state::interruptible);
}

void check_deadlock(file& opened)
{
    file_lock first(request_of(opened, 0, lock_type::write, 0, 9));
    file_lock second(request_of(opened, 1, lock_type::write, 10, 19));
    CHECK_EQ(posix_lock_file(opened, first, false), 0);
    CHECK_EQ(posix_lock_file(opened, second, false), 0);

    // Owner 0 holds 0 to 9 and now waits for 10 to 19, which owner 1 holds. The request has to be
    // asleep before the next one is made, or there would be no cycle to find.
    waiting_request across{&opened, 0, 10, 19};
    CHECK_GT(kernel_thread(wait_for_lock, &across, CLONE_FS | CLONE_FILES), 0);
    let_others_run();
    CHECK_EQ(across.result, 1);

    // The second owner would now wait for the first, which waits for it.
    file_lock back(request_of(opened, 1, lock_type::write, 0, 9));
    CHECK_EQ(posix_lock_file(opened, back, true), -EDEADLK);
    // A third owner behind them both is no cycle.
    waiting_request behind{&opened, 2, 5, 15};
    CHECK_GT(kernel_thread(wait_for_lock, &behind, CLONE_FS | CLONE_FILES), 0);
    let_others_run();
    CHECK_EQ(behind.result, 1);

    // With owner 1 gone, the first waiter gets 10 to 19. Owner 0 then holds 0 to 19, so the third
    // owner's 5 to 15 is still blocked until owner 0 lets go too.
    remove_posix_locks(opened, &owner_tables[1]);
    let_others_run();
    CHECK_EQ(across.result, 0);
    CHECK_EQ(behind.result, 1);
    remove_posix_locks(opened, &owner_tables[0]);
    let_others_run();
    CHECK_EQ(behind.result, 0);
    // The third owner got its lock in the end, so that has to be removed as well.
    remove_posix_locks(opened, &owner_tables[2]);
    CHECK(!inode_of(opened).i_flock);
}

// Like waiting_request, 1 means no answer yet; the thread gets a descriptor number and not a file,
// as the call must look it up itself.
struct descriptor_request {
    int fd;
    int result = 1;
};

// Takes the lock by the same fcntl path as a program. The number is valid here only because the
// thread was started with CLONE_FILES and shares the descriptor table. The record is on this
// thread's kernel stack, so it holds the guard itself.
int wait_through_descriptor(void* argument)
{
    auto& wanted = *static_cast<descriptor_request*>(argument);
    kernel_access_guard kernel_record;
    flock_record record = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 10};
    wanted.result = sys_fcntl(wanted.fd, F_SETLKW, reinterpret_cast<unsigned long>(&record));
    return 0;
}

// A request that slept while a sharer closed its descriptor must not leave a lock behind.
void check_close_while_waiting(dentry& entry)
{
    int fd = open_descriptor(entry, O_RDWR);
    file& opened = *current->files->file_at(fd);
    // A read lock on byte 5 alone is enough to hold up the write request for 0 to 9.
    file_lock blocker(request_of(opened, 2, lock_type::read, 5, 5));
    CHECK_EQ(posix_lock_file(opened, blocker, false), 0);

    descriptor_request wanted{fd};
    CHECK_GT(kernel_thread(wait_through_descriptor, &wanted, CLONE_FS | CLONE_FILES), 0);
    let_others_run();
    CHECK_EQ(wanted.result, 1);
    // This reference keeps the open file alive after the close, since the blocker is removed
    // through it.
    ref<file> kept = get_file_ref(fd);
    // The order is the point: the descriptor goes while the request sleeps, and only then is the
    // blocker removed, so the request is woken to find its descriptor gone.
    CHECK_EQ(sys_close(fd), 0);
    remove_posix_locks(*kept, &owner_tables[2]);
    let_others_run();
    CHECK_EQ(wanted.result, -EBADF);
    CHECK(!entry.d_inode->i_flock);
}

void check_user_records(dentry& entry)
{
    kernel_access_guard kernel_records;
    int fd = open_descriptor(entry, O_RDWR);
    int other = open_descriptor(entry, O_RDONLY);
    file& opened = *current->files->file_at(fd);
    // Owner 2 holds the bytes from 100 to the end, and the F_GETLK cases are measured against this
    // lock.
    file_lock held(request_of(opened, 2, lock_type::write, 100, max_lock_offset));
    CHECK_EQ(posix_lock_file(opened, held, false), 0);

    // A length of 0 means up to the end, in the request and in the answer. In the third case 99 +
    // 0x7fffffff passes the largest offset, yet the conflict at 100 is reported and not an error.
    // The last three are refused: a range that starts before the file, an unknown whence, and a
    // question about an unlock.
    struct {
        flock_record asked;
        int result;
        s16 type;
        off_t start, length;
    } const cases[] = {
        {{.l_type = F_RDLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 10}, 0, F_UNLCK, 0, 10},
        {{.l_type = F_RDLCK, .l_whence = SEEK_SET, .l_start = 50, .l_len = 0}, 0, F_WRLCK, 100, 0},
        {{.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 99, .l_len = 0x7fffffff}, 0, F_WRLCK, 100, 0},
        {{.l_type = F_RDLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = -1}, -EINVAL, 0, 0, 0},
        {{.l_type = F_RDLCK, .l_whence = 3, .l_start = 0, .l_len = 1}, -EINVAL, 0, 0, 0},
        {{.l_type = F_UNLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 1}, -EINVAL, 0, 0, 0},
    };
    for (const auto& each : cases) {
        // F_GETLK writes its answer over the record, so each case works on a copy.
        flock_record record = each.asked;
        if (!CHECK_EQ(sys_fcntl(fd, F_GETLK, reinterpret_cast<unsigned long>(&record)), each.result))
            NOTE("start", each.asked.l_start);
        if (each.result)
            continue;
        CHECK_EQ(record.l_type, each.type);
        // Without a conflict only the type is compared.
        if (each.type == F_UNLCK)
            continue;
        CHECK_EQ(record.l_start, each.start);
        CHECK_EQ(record.l_len, each.length);
        CHECK_EQ(record.l_pid, 102);
    }

    // Write locks need a writable file; a conflict without waiting gives -EAGAIN.
    flock_record record = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 10};
    CHECK_EQ(sys_fcntl(other, F_SETLK, reinterpret_cast<unsigned long>(&record)), -EBADF);
    CHECK_EQ(sys_fcntl(fd, F_SETLK, reinterpret_cast<unsigned long>(&record)), 0);
    record = {.l_type = F_RDLCK, .l_whence = SEEK_SET, .l_start = 150, .l_len = 1};
    CHECK_EQ(sys_fcntl(fd, F_SETLK, reinterpret_cast<unsigned long>(&record)), -EAGAIN);
    // Any close by the owner drops its record locks, whichever descriptor it closes.
    CHECK_EQ(sys_close(other), 0);
    // The lock on 0 to 9 was taken through fd, which is still open, and closing the other
    // descriptor has dropped it. Only the lock of owner 2 remains, as it belongs to another owner.
    const file_lock* left = entry.d_inode->i_flock;
    CHECK(left && left->fl_owner == &owner_tables[2] && !left->fl_chain);
    remove_posix_locks(opened, &owner_tables[2]);

    // flock: a conversion on one open file, a refusal for another, and release at the last close.
    int second = open_descriptor(entry, O_RDONLY);
    // The two descriptors come from separate opens, so they count as different holders even within
    // one task. Both may share, but neither can become exclusive until the other lets go.
    CHECK_EQ(sys_flock(fd, LOCK_SH), 0);
    CHECK_EQ(sys_flock(second, LOCK_SH | LOCK_NB), 0);
    CHECK_EQ(sys_flock(fd, LOCK_EX | LOCK_NB), -EAGAIN);
    CHECK_EQ(sys_flock(second, LOCK_UN), 0);
    CHECK_EQ(sys_flock(fd, LOCK_EX), 0);
    CHECK_EQ(sys_flock(second, LOCK_SH | LOCK_NB), -EAGAIN);
    CHECK_EQ(sys_flock(fd, 16), -EINVAL);
    // A dup refers to the same open file, so closing fd leaves the lock in force and closing the
    // copy releases it.
    int copy = sys_dup(fd);
    CHECK_EQ(sys_close(fd), 0);
    CHECK_EQ(sys_flock(second, LOCK_SH | LOCK_NB), -EAGAIN);
    CHECK_EQ(sys_close(copy), 0);
    CHECK_EQ(sys_flock(second, LOCK_SH | LOCK_NB), 0);
    CHECK_EQ(sys_close(second), 0);
    CHECK(!entry.d_inode->i_flock);
}

// /proc/locks: one line a lock, the newest first, and one for each waiter; read in windows.
void check_locks_text(dentry& entry)
{
    int fd = open_descriptor(entry, O_RDWR);
    file& opened = *current->files->file_at(fd);
    file_lock record(request_of(opened, 1, lock_type::write, 0, 9));
    CHECK_EQ(posix_lock_file(opened, record, false), 0);
    CHECK_EQ(sys_flock(fd, LOCK_SH), 0);

    // Static, because a page would take up too much of a kernel stack.
    static char page[4096];
    char* start = nullptr;
    int length = get_locks_text(page, start, 0, sizeof page);
    CHECK(start == page);
    CHECK_GT(length, 0);
    // The text is ended here for the string functions below; two short lines leave ample room in
    // the page.
    page[length] = '\0';
    char expected[64];
    // The flock lock was taken last and comes first, with pid 0 and the whole file as its range.
    // Only the start of the line is compared, up to the space after the range.
    snprintf(expected, sizeof expected, "1: FLOCK  ADVISORY  READ  0 00:00:%ld 0 2147483647 ",
             static_cast<long>(entry.d_inode->i_ino));
    CHECK_EQ(strncmp(page, expected, strlen(expected)), 0);
    // The pid 101 is the one request_of gives owner 1, and the leading newline makes sure that the
    // entry starts a line.
    snprintf(expected, sizeof expected, "\n2: POSIX  ADVISORY  WRITE 101 00:00:%ld 0 9 ",
             static_cast<long>(entry.d_inode->i_ino));
    CHECK(strstr(page, expected));
    static char window[32];
    // A window of 20 bytes from offset 5 must equal the same part of the whole text, and one that
    // starts at the end must be empty.
    CHECK_EQ(get_locks_text(window, start, 5, 20), 20);
    CHECK_EQ(memcmp(window, page + 5, 20), 0);
    CHECK_EQ(get_locks_text(window, start, length, 20), 0);

    // Two kinds of lock need two ways out: the record lock goes by its owner, the flock lock with
    // the last close of its file.
    remove_posix_locks(opened, &owner_tables[1]);
    CHECK_EQ(sys_close(fd), 0);
    CHECK(!entry.d_inode->i_flock);
}

// All checks work on the one inode, so each must leave its chain of locks empty for the next. The
// size of 0 does not matter, as locks may lie beyond the end of a file.
void run_lock_checks()
{
    ref<dentry> entry = memory_file(0);
    // The open takes a reference of its own, because the entry is still needed for the checks that
    // open descriptors.
    result<ref<file>> opened = open_dentry(entry.share(), O_RDWR);
    if (!CHECK(entry && opened)) {
        checks_done(1);
        return;
    }
    check_shapes(*opened);
    check_against_byte_map(*opened);
    check_deadlock(*opened);
    check_close_while_waiting(*entry);
    check_user_records(*entry);
    check_locks_text(*entry);
    checks_done();
}

} // namespace

INITCALL(run_lock_checks);
