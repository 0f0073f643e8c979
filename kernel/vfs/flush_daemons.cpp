// The two threads that write dirty buffers back. kflushd writes in batches whenever memory calls for it;
// kupdate wakes every few seconds and writes what has been dirty long enough.

#include "buffer_internal.h"

#include <asm/uaccess.h>
#include <kavro/core/capability.h>
#include <kavro/core/initcall.h>
#include <kavro/core/sched.h>
#include <kavro/core/signal.h>
#include <kavro/core/softirq.h>
#include <kavro/lib/string.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/vfs/superblock.h>
#include <kavro/vfs/syscalls.h>

namespace {

struct tunable {
    int value, lowest, highest;
};

constinit tunable flush_params[] = {
    {40, 0, 100},             // dirty_percent
    {500, 10, 50000},         // flush_batch
    {64, 5, 20000},           //
    {256, 25, 20000},         //
    {5 * HZ, 0, 600 * HZ},    // update_interval
    {30 * HZ, HZ, 6000 * HZ}, // buffer_age
    {5 * HZ, HZ, 6000 * HZ},  // metadata_age
    {1884, 1, 2047},          //
    {2, 1, 5},                //
};

task* flush_task;
constinit wait_queue flush_started;
constinit wait_queue flush_pass_done;

enum class pressure { low, high, severe };

pressure dirty_pressure()
{
    u32 dirty = ring_of(buffer_ring::dirty).bytes >> PAGE_SHIFT;
    u32 total = count_free_and_lru_pages() - (ring_of(buffer_ring::protected_data).bytes >> PAGE_SHIFT);
    u32 allowed = total * flush_setting(flush_param::dirty_percent);
    if (dirty * 100 > allowed)
        return pressure::severe;
    return dirty * 200 > allowed ? pressure::high : pressure::low;
}

// The longest dirty of the buffers that are free to be written.
buffer_head* oldest_dirty_buffer()
{
    for (buffer_head& buffer : ring_of(buffer_ring::dirty).buffers) {
        if (!buffer_dirty(buffer))
            refile_buffer(buffer);
        else if (!buffer_locked(buffer))
            return &buffer;
    }
    return nullptr;
}

// Writes the oldest buffers for as long as `wanted` agrees.
template <typename Test>
void write_dirty_list(Test wanted)
{
    while (buffer_head* buffer = oldest_dirty_buffer()) {
        // Metadata that waits for busy writers waits for the next pass.
        if (!wanted(*buffer) || !write_unheld_buffer(*buffer))
            return;
        reschedule_if_needed();
    }
}

void periodic_writeback()
{
    write_dirty_supers(0);
    sync_device_inodes(0);
    write_dirty_list([](buffer_head& buffer) { return time_after_eq(jiffies, buffer.b_flushtime); });
    task_queue_run(tq_disk);
}

[[noreturn]] int kflushd(void*)
{
    flush_signals(*current);
    become_daemon("kflushd", {});
    flush_task = current;
    wake_queue(flush_started);

    for (;;) {
        int found = 0;
        write_dirty_list([&](buffer_head&) { return ++found <= flush_setting(flush_param::flush_batch); });
        // Whoever waits for this pass waits for memory, not for a buffer, and would not start the disk.
        task_queue_run(tq_disk);
        set_current_state(task_state::interruptible);
        wake_queue(flush_pass_done);
        if (found == 0 || dirty_pressure() == pressure::low)
            schedule();
        set_current_state(task_state::running);
    }
}

void stay_stopped()
{
    set_current_state(task_state::stopped);
    schedule();
}

// Nothing delivers a kernel thread's signals, so it takes them itself.
bool take_stop_signal()
{
    irq_guard guard;
    bool stop = rm_sig_from_queue(SIGSTOP, *current);
    rm_sig_from_queue(SIGCONT, *current);
    recalc_sigpending(*current);
    return stop;
}

[[noreturn]] int kupdate(void*)
{
    become_daemon("kupdate", signal_set::of(SIGSTOP, SIGCONT));
    for (;;) {
        if (int interval = flush_setting(flush_param::update_interval))
            sleep_ticks(interval, task_state::interruptible);
        else
            stay_stopped();
        while (signal_pending() && take_stop_signal())
            stay_stopped();
        periodic_writeback();
    }
}

BOOT_CODE void start_flush_daemons()
{
    constexpr u32 shared = CLONE_FS | CLONE_FILES | CLONE_SIGHAND;
    kernel_thread(kflushd, nullptr, shared);
    wait_until(flush_started, [] { return flush_task != nullptr; });
    kernel_thread(kupdate, nullptr, shared);
}
INITCALL(start_flush_daemons);

} // namespace

int flush_setting(flush_param which)
{
    return flush_params[to_underlying(which)].value;
}

void wake_flush_daemon(bool wait)
{
    if (!flush_task || current == flush_task)
        return;
    if (!wait)
        return wake_task(*flush_task);
    scoped_waiter waiter(flush_pass_done);
    waiter.prepare();
    wake_task(*flush_task);
    waiter.sleep();
}

void check_dirty_pressure()
{
    if (pressure now = dirty_pressure(); now != pressure::low)
        wake_flush_daemon(now == pressure::severe);
}

// From function 2 on, each parameter has a pair: the even one reads it, the odd one sets it.
long sys_bdflush(int function, long data)
{
    constexpr int become_update_daemon = 1, first_parameter = 2;
    if (!capable(capability::sys_admin))
        return -EPERM;
    // The kernel has its own.
    if (function == become_update_daemon)
        exit_process(0);
    if (function < first_parameter)
        return 0;

    size_t index = (function - first_parameter) / 2;
    if (index >= array_size(flush_params))
        return -EINVAL;
    tunable& parameter = flush_params[index];
    if (function % 2 == 0)
        return put_user(parameter.value, user_ptr<int>(data));
    if (data < parameter.lowest || data > parameter.highest)
        return -EINVAL;
    parameter.value = data;
    return 0;
}
