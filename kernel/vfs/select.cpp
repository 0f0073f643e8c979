// select: waiting until descriptors of three sets become readable, writable or exceptional.

#include "poll_table.h"

#include <asm/uaccess.h>
#include <kavro/abi/time.h>
#include <kavro/core/exec_domain.h>
#include <kavro/core/sched.h>
#include <kavro/core/task.h>
#include <kavro/core/time.h>
#include <kavro/lib/bitmap.h>
#include <kavro/lib/string.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/syscalls.h>

namespace {

// Answers a select call by scanning kernel copies of the caller's bit sets. sys_select reads the
// limit and the asked sets into one allocation; select_scan checks the named descriptors, prepares
// the wait registrations and hands select_pass to poll_until_ready as the scan to run. The ticks
// travel by reference through these steps, so the time left can be written back at the end.
// Answers are gathered in sets of their own, so a pass leaves the asked sets intact for the next
// one.
constexpr unsigned readable_mask = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
constexpr unsigned writable_mask = POLLOUT | POLLWRBAND | POLLERR;
constexpr unsigned exceptional_mask = POLLPRI;

// The six sets of one call: three asked for, three answered.
struct select_sets {
    u32* in[3];
    u32* out[3];
};

// Indexed like the arrays of select_sets: 0 readable, 1 writable, 2 exceptional. POLLERR is in the
// first two masks, so a descriptor in error is marked in both sets if it was asked for in both.
constexpr unsigned set_masks[3] = {readable_mask, writable_mask, exceptional_mask};

// 1 + the highest descriptor named, or -EBADF for one that is not open.
int highest_select_fd(const select_sets& sets, unsigned words)
{
    const u32* open = current->files->open_fds;
    // Runs from the top word down, so the first word with a bit set holds the highest descriptor.
    // Empty words must be skipped, as __builtin_clz is undefined for 0.
    for (unsigned word = words; word-- > 0;) {
        u32 named = sets.in[0][word] | sets.in[1][word] | sets.in[2][word];
        if (!named)
            continue;
        if (named & ~open[word])
            return -EBADF;
        // With 32-bit words, word 1 holding 0x5 gives 32 + 32 - 29 = 35: descriptor 34 is the
        // highest, and 35 is the bound for the loop in select_pass.
        return static_cast<int>(word * bits_per_word + bits_per_word - __builtin_clz(named));
    }
    return 0;
}

// Marks in the answer sets what is ready now; the count of marks. Registrations stop at the first mark.
int select_pass(int n, select_sets& sets, poll_table*& table)
{
    int ready = 0;
    for (int fd = 0; fd < n; fd++) {
        bool wanted[3];
        bool any = false;
        for (int set = 0; set < 3; set++)
            any |= wanted[set] = test_bit(sets.in[set], fd);
        if (!any)
            continue;
        unsigned mask = 0;
        // The reference keeps the file while its poll operation runs. If there is no file the mask
        // stays 0 and nothing is marked; a file without a poll operation counts as always_ready.
        if (ref<file> opened = get_file_ref(static_cast<unsigned>(fd))) {
            auto poll = operation_of(*opened, &file_operations::poll);
            mask = poll ? poll(*opened, table) : always_ready;
        }
        for (int set = 0; set < 3; set++) {
            if (wanted[set] && (mask & set_masks[set])) {
                set_bit(sets.out[set], fd);
                // Counts marks, not descriptors: one that is ready in two of the sets it was asked
                // for adds 2.
                ready++;
                // The pointer is the caller's own, passed by reference. Once something is ready
                // there is no need to wait, so later polls get a null table and do not register.
                table = nullptr;
            }
        }
    }
    return ready;
}

int select_scan(int n, select_sets& sets, long& ticks)
{
    unsigned words = words_for_bits(static_cast<size_t>(n));
    int highest = highest_select_fd(sets, words);
    if (highest < 0)
        return highest;
    // From here on the passes end at the highest named descriptor: a call with n = 1024 that names
    // nothing above 5 looks at 6 descriptors.
    n = highest;

    poll_table registrations;
    poll_table* table = nullptr;
    // Zero ticks ask for a look without waiting, so no pages are allocated and the polls get a
    // null table.
    if (ticks) {
        if (!registrations.alloc_poll_pages(static_cast<unsigned>(n)))
            return -ENOMEM;
        table = &registrations;
    }
    return static_cast<int>(poll_until_ready(registrations, table, ticks, [&](poll_table*& first_pass) {
        return select_pass(n, sets, first_pass);
    }));
}

// -EINVAL for a negative part; no limit for a large one.
int timeout_of(user_ptr<timeval> limit, long& ticks)
{
    // Stays in force when no limit is given or its seconds are too many to convert. Otherwise the
    // microseconds are rounded up to whole ticks: 1 microsecond becomes 1 tick, while 0 stays 0
    // and means no wait.
    ticks = MAX_SCHEDULE_TIMEOUT;
    if (!limit)
        return 0;
    timeval given;
    if (copy_from_user(&given, limit, sizeof given))
        return -EFAULT;
    if (given.tv_sec < 0 || given.tv_usec < 0)
        return -EINVAL;
    // Microseconds are not bounded, so the sum is made where it cannot wrap.
    if (given.tv_sec < MAX_SCHEDULE_TIMEOUT / HZ - 1)
        ticks = saturated_ticks((static_cast<u64>(given.tv_usec) + usec_per_jiffy - 1) / usec_per_jiffy +
                                static_cast<u64>(given.tv_sec) * HZ);
    return 0;
}

} // namespace

long sys_select(int n, user_ptr<u32> readable, user_ptr<u32> writable, user_ptr<u32> exceptional,
                user_ptr<timeval> limit)
{
    long ticks;
    if (int error = timeout_of(limit, ticks))
        return error;
    if (n < 0)
        return -EINVAL;
    // The sets are compared word by word with the open_fds bitmap, so n must not reach past the
    // bits that bitmap has.
    n = min<int>(n, static_cast<int>(current->files->max_fd_bits));

    size_t words = words_for_bits(static_cast<size_t>(n));
    size_t bytes = words * sizeof(u32);
    // Six runs of `words` each, the asked sets first and the answers behind them. The extra
    // element keeps the size above zero when n is 0.
    owned<u32> memory(kmalloc_array<u32>(6 * words + 1, MEM_KERNEL));
    if (!memory)
        return -ENOMEM;
    select_sets sets;
    user_ptr<u32> asked[3] = {readable, writable, exceptional};
    // For n = 35 there are 2 words, and the last word of each asked set is cut to its bits 0 to 2,
    // descriptors 32 to 34. With n = 0 there is no last word, and the remainder test skips the
    // cut.
    for (int set = 0; set < 3; set++) {
        sets.in[set] = memory.get() + set * words;
        sets.out[set] = memory.get() + (3 + set) * words;
        memset(sets.out[set], 0, bytes);
        if (!asked[set])
            memset(sets.in[set], 0, bytes);
        else if (copy_from_user(sets.in[set], asked[set], bytes))
            return -EFAULT;
        // Bits at and above n are not part of the request.
        if (n % bits_per_word)
            sets.in[set][words - 1] &= bit_mask(static_cast<size_t>(n)) - 1;
    }

    int result = select_scan(n, sets, ticks);

    // Done before the result is looked at, so the time left is also reported after an error or a
    // signal. A failed copy does not change the result.
    if (limit && !(current->personality & personality_sticky_timeouts)) {
        timeval left = {static_cast<time_t>(ticks / HZ), static_cast<long>(ticks % HZ * usec_per_jiffy)};
        (void)copy_to_user(limit, &left, sizeof left);
    }
    if (result < 0)
        return result;
    // The caller's sets are still unwritten here, so a restarted call finds its request as it was.
    // Marks already found are reported even with a signal pending.
    if (result == 0 && signal_pending())
        return -ERESTARTNOHAND;
    // After a timeout the answer sets are empty, and copying them clears the caller's sets.
    for (int set = 0; set < 3; set++)
        if (asked[set] && copy_to_user(asked[set], sets.out[set], bytes))
            return -EFAULT;
    return result;
}
