// Soft interrupts, tasklets, bottom halves and task queues: their order, what runs once, and what waits.
#include <kavro/core/initcall.h>
#include <kavro/core/softirq.h>
#include <support/check.h>

namespace {

char order[16];
int order_length;

void note_run(void* data)
{
    order[order_length++] = *static_cast<const char*>(data);
}

constexpr char a_name = 'a', b_name = 'b', c_name = 'c';

// Runs what is pending now, as the return from an exception would.
void run_pending()
{
    run_softirqs();
    irq_enable();
}

void tasklets()
{
    static tasklet a, b;
    tasklet_init(a, note_run, const_cast<char*>(&a_name));
    tasklet_init(b, note_run, const_cast<char*>(&b_name));
    order_length = 0;
    {
        bh_guard hold; // so that nothing runs them before both are queued
        tasklet_queue(a);
        tasklet_queue(b);
        tasklet_queue(a);
    }
    run_pending();
    CHECK_EQ(order_length, 2);
    CHECK_EQ(order[0], 'b');
    CHECK_EQ(order[1], 'a');

    // A disabled tasklet stays queued, and its soft interrupt pending, until it is enabled.
    order_length = 0;
    tasklet_disable(a);
    tasklet_queue(a);
    run_pending();
    CHECK_EQ(order_length, 0);
    CHECK(softirq_state.pending & (1u << to_underlying(softirq::tasklets)));
    tasklet_enable(a);
    run_pending();
    CHECK_EQ(order_length, 1);

    tasklet_queue(b);
    tasklet_kill(b);
    CHECK(!b.scheduled);
}

int reruns;
softirq_handler* own_handler;

// Raises itself once more: that run belongs to the next call.
void raising_action(softirq_handler& self)
{
    own_handler = &self;
    if (reruns++ == 0)
        softirq_raise(static_cast<softirq>(5));
}

void soft_interrupts()
{
    register_softirq(static_cast<softirq>(5), raising_action);
    reruns = 0;
    {
        bh_guard hold;
        softirq_raise(static_cast<softirq>(5));
    }
    run_softirqs();
    CHECK_EQ(reruns, 1);
    CHECK(softirq_state.pending & (1u << 5));
    run_pending();
    CHECK_EQ(reruns, 2);
    CHECK(own_handler != nullptr);

    // Nothing runs while soft interrupts are held.
    {
        bh_guard hold;
        softirq_raise(static_cast<softirq>(5));
        run_softirqs();
        irq_enable();
        CHECK_EQ(reruns, 2);
    }
    run_pending();
    CHECK_EQ(reruns, 3);
}

void task_queues()
{
    static task_queue queue;
    static tq_entry first = {.routine = note_run, .data = const_cast<char*>(&a_name)};
    static tq_entry second = {.routine = note_run, .data = const_cast<char*>(&b_name)};
    static tq_entry third = {.routine = note_run, .data = const_cast<char*>(&c_name)};
    order_length = 0;
    CHECK(task_queue_add(first, queue));
    CHECK(task_queue_add(second, queue));
    CHECK(!task_queue_add(first, queue));
    CHECK(task_queue_add(third, queue));
    task_queue_run(queue);
    CHECK_EQ(order_length, 3);
    CHECK_EQ(order[0], 'c');
    CHECK_EQ(order[1], 'b');
    CHECK_EQ(order[2], 'a');
    CHECK(queue.empty());
    CHECK(!first.sync);
}

// A bottom half rides on the high-priority tasklets, before the normal ones of the same pass.
void bottom_halves()
{
    static tasklet normal;
    tasklet_init(normal, note_run, const_cast<char*>(&b_name));
    constexpr auto spare = static_cast<bottom_half>(7);
    init_bh(spare, [] { order[order_length++] = 'h'; });
    order_length = 0;
    {
        bh_guard hold;
        tasklet_queue(normal);
        bottom_half_mark(spare);
    }
    run_pending();
    CHECK_EQ(order_length, 2);
    CHECK_EQ(order[0], 'h');
    CHECK_EQ(order[1], 'b');
    remove_bh(spare);
}

void run_deferred_checks()
{
    tasklets();
    soft_interrupts();
    task_queues();
    bottom_halves();
    checks_done();
}
INITCALL(run_deferred_checks);

} // namespace
