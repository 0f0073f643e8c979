// Soft interrupts, the tasklets that two of them run, the bottom halves that ride on tasklets, and task
// queues.
//
// Lists, masks and state bits change with interrupts off, since interrupt handlers schedule work. The
// work itself runs with interrupts on and `bh_disable_count` raised, so none of it is ever re-entered.
#include <kavro/core/log.h>
#include <kavro/core/sched.h>
#include <kavro/core/softirq.h>

namespace {

constexpr size_t softirq_count = 32;

softirq_handler softirq_table[softirq_count];
void (*bh_handlers[bottom_half_count])();

tasklet* tasklet_vec;
tasklet* tasklet_hi_vec;

void queue_on(tasklet*& list, tasklet& work, softirq number)
{
    irq_guard guard;
    if (exchange(work.scheduled, true))
        return;
    work.next = exchange(list, &work);
    softirq_state.pending |= 1u << to_underlying(number);
}

// Most recently scheduled first. A disabled tasklet goes back on the list and keeps its soft interrupt up.
void run_tasklets(tasklet*& list, softirq number)
{
    tasklet* taken;
    {
        irq_guard guard;
        taken = exchange(list, nullptr);
    }
    while (tasklet* work = taken) {
        taken = work->next;
        irq_guard guard;
        if (work->disable_count == 0) {
            work->scheduled = false;
            irq_enable();
            work->function(work->data);
        } else {
            work->next = exchange(list, work);
            softirq_state.pending |= 1u << to_underlying(number);
        }
    }
}

void tasklet_run_list(softirq_handler&)
{
    run_tasklets(tasklet_vec, softirq::tasklets);
}

void tasklet_hi_run_list(softirq_handler&)
{
    run_tasklets(tasklet_hi_vec, softirq::high_tasklets);
}

void bh_run_handler(void* data)
{
    if (void (*routine)() = bh_handlers[reinterpret_cast<uintptr_t>(data)])
        routine();
}

} // namespace

int irq_nesting;
int bh_disable_count;
softirq_masks softirq_state;
tasklet bh_task_vec[bottom_half_count];

constinit task_queue tq_timer;
constinit task_queue tq_immediate;
constinit task_queue tq_scheduler;
constinit task_queue tq_disk;

void register_softirq(softirq number, void (*action)(softirq_handler&), void* data)
{
    irq_guard guard;
    softirq_table[to_underlying(number)] = {action, data};
    softirq_state.enabled |= 1u << to_underlying(number);
}

void softirq_raise(softirq number)
{
    irq_guard guard;
    softirq_state.pending |= 1u << to_underlying(number);
}

// Each pending one runs once; what is raised meanwhile waits for the next call.
extern "C" void run_softirqs()
{
    if (in_interrupt())
        return;
    bh_disable_count++;
    irq_disable();
    u32 mask = softirq_state.enabled;
    u32 active = softirq_state.pending & mask;
    while (active != 0) {
        softirq_state.pending &= ~active;
        irq_enable();
        mask &= ~active;
        for (u32 left = active; left != 0; left &= left - 1) {
            softirq_handler& handler = softirq_table[__builtin_ctz(left)];
            handler.action(handler);
        }
        irq_disable();
        active = softirq_state.pending & mask;
    }
    bh_disable_count--;
}

void tasklet_init(tasklet& work, void (*function)(void*), void* data)
{
    work = {.function = function, .data = data};
}

void tasklet_queue(tasklet& work)
{
    queue_on(tasklet_vec, work, softirq::tasklets);
}

void tasklet_queue_hi(tasklet& work)
{
    queue_on(tasklet_hi_vec, work, softirq::high_tasklets);
}

void tasklet_disable(tasklet& work)
{
    irq_guard guard;
    work.disable_count++;
}

void tasklet_enable(tasklet& work)
{
    irq_guard guard;
    work.disable_count--;
}

// While it waits, the tasklet's scheduled bit is its own, so nobody can schedule it.
void tasklet_kill(tasklet& work)
{
    for (;;) {
        {
            irq_guard guard;
            if (!exchange(work.scheduled, true))
                break;
        }
        if (in_interrupt())
            panic("Attempt to kill tasklet from interrupt\n");
        schedule();
    }
    irq_guard guard;
    work.scheduled = false;
}

void init_bh(bottom_half number, void (*routine)())
{
    bh_handlers[to_underlying(number)] = routine;
}

void remove_bh(bottom_half number)
{
    tasklet_kill(bottom_half_tasklet(number));
    bh_handlers[to_underlying(number)] = nullptr;
}

bool task_queue_add(tq_entry& entry, task_queue& queue)
{
    irq_guard guard;
    if (exchange(entry.sync, true))
        return false;
    queue.push_front(entry);
    return true;
}

// The latest first. A routine may queue its own entry again.
void task_queue_run(task_queue& queue)
{
    if (queue.empty())
        return;
    tq_entry* entry;
    {
        irq_guard guard;
        entry = queue.first();
        queue = task_queue();
    }
    while (entry) {
        tq_entry* next = entry->next;
        void (*routine)(void*) = entry->routine;
        void* data = entry->data;
        entry->sync = false;
        if (routine)
            routine(data);
        entry = next;
    }
}

void tqueue_bottom_half()
{
    task_queue_run(tq_timer);
}

void immediate_bottom_half()
{
    task_queue_run(tq_immediate);
}

BOOT_CODE void softirq_boot_init()
{
    for (size_t n = 0; n < bottom_half_count; n++)
        tasklet_init(bh_task_vec[n], bh_run_handler, reinterpret_cast<void*>(n));
    register_softirq(softirq::tasklets, tasklet_run_list);
    register_softirq(softirq::high_tasklets, tasklet_hi_run_list);
}
