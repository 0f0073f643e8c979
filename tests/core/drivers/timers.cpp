// The timer wheel against a model: seeded timers on all five levels, added, changed and deleted while the
// wheel turns, across the wrap of `jiffies`.
//
// The clock tick is masked, and the driver turns the wheel itself, one tick at a time. Where no timer is
// due for a long stretch, it moves the wheel on as so many empty ticks would.
#include <asm/irq.h>
#include <core/timer_wheel.h>
#include <kavro/core/initcall.h>
#include <kavro/core/softirq.h>
#include <kavro/core/timer.h>
#include <support/check.h>
#include <support/seeded.h>

namespace {

constexpr unsigned tick_irq = 3;
constexpr size_t timer_count = 400;

// A small generator, so that a seed gives the same timers every time.
using random_source = seeded::xorshift;

struct model_timer {
    kernel_timer timer;
    u32 due = 0; // when the model says it must run
    bool armed = false;
    int runs = 0;
    u32 ran_at = 0;
    bool rearm = false; // adds itself again, one tick on
};

model_timer timers[timer_count];
int wrong_tick_runs;
int stray_runs;

void expired(model_timer& owner)
{
    owner.runs++;
    owner.ran_at = jiffies;
    if (!owner.armed)
        stray_runs++;
    else if (owner.ran_at != owner.due)
        wrong_tick_runs++;
    owner.armed = false;
    if (owner.rearm) {
        owner.rearm = false;
        owner.timer.expires = jiffies + 1;
        owner.due = jiffies + 1;
        owner.armed = true;
        add_timer(owner.timer);
    }
}

// The level indices as they stand when `time` is the next tick to run and every cascade before it ran.
void place_wheel_at(u32 time)
{
    timer_wheel_time = time;
    jiffies = time - 1;
    timer_wheel[0].index = time & 0xff;
    for (unsigned level = 1; level < timer_level_count; level++) {
        unsigned shift = timer_first_level_bits + (level - 1) * timer_level_bits;
        u32 span = 1u << shift;
        timer_wheel[level].index = (u32((u64(time) + span - 1) >> shift)) & 63;
    }
}

bool wheel_empty_below(unsigned levels)
{
    for (unsigned level = 0; level < levels; level++) {
        for (unsigned slot = 0; slot < timer_wheel[level].size; slot++) {
            if (!timer_wheel[level].slots[slot].empty())
                return false;
        }
    }
    return true;
}

// Where the wheel keeps a timer, as a level and a slot; -1 when it is in none.
int level_of(const kernel_timer& timer)
{
    for (unsigned level = 0; level < timer_level_count; level++) {
        for (unsigned slot = 0; slot < timer_wheel[level].size; slot++) {
            for (const kernel_timer& each : timer_wheel[level].slots[slot]) {
                if (&each == &timer)
                    return level;
            }
        }
    }
    return -1;
}

void arm(model_timer& owner, u32 expires)
{
    timer_init<expired>(owner.timer, owner);
    owner.timer.expires = expires;
    owner.due = time_before(expires, timer_wheel_time) ? timer_wheel_time : expires;
    owner.armed = true;
    add_timer(owner.timer);
}

void step_to(u32 time)
{
    while (time_before(jiffies, time)) {
        jiffies = jiffies + 1;
        run_timer_wheel();
    }
}

// Levels 1 to 4, stepped tick by tick over the wrap, with changes while the wheel turns.
void turn_the_lower_levels(random_source& random)
{
    u32 start = 0u - (1u << 20) - 777;
    place_wheel_at(start);
    const u32 reaches[] = {0, 256, 1u << 14, 1u << 20, 1u << 21};
    for (size_t i = 0; i < timer_count; i++) {
        u32 reach = reaches[1 + random.below(4)];
        s32 ahead = static_cast<s32>(random.below(reach)) - (i % 20 == 0 ? 40 : 0);
        arm(timers[i], start + ahead);
        timers[i].rearm = i % 17 == 0;
    }
    // The placement rule, on one timer of each kind.
    model_timer probes[5];
    const u32 offsets[] = {255, 256, (1u << 14) + 3, (1u << 20) + 5, (1u << 26) + 9};
    for (int level = 0; level < 5; level++) {
        arm(probes[level], start + offsets[level]);
        CHECK_EQ(level_of(probes[level].timer), level);
        CHECK(del_timer(probes[level].timer));
        CHECK(!del_timer(probes[level].timer));
    }

    u32 end = start + (1u << 21) + 300;
    for (u32 now = start; time_before(now, end); now += 1 + random.below(4000)) {
        step_to(now);
        model_timer& changed = timers[random.below(timer_count)];
        switch (random.below(3)) {
        case 0: {
            bool was = del_timer(changed.timer);
            CHECK_EQ(was, changed.armed);
            changed.armed = false;
            changed.rearm = false;
            break;
        }
        case 1: {
            u32 expires = jiffies + random.below(1u << (8 + random.below(14)));
            bool was = mod_timer(changed.timer, expires);
            CHECK_EQ(was, changed.armed);
            changed.due = time_before(expires, timer_wheel_time) ? timer_wheel_time : expires;
            changed.armed = true;
            break;
        }
        default:
            if (!changed.armed)
                arm(changed, jiffies - random.below(3));
            break;
        }
    }
    step_to(end);

    int late = 0;
    for (model_timer& each : timers) {
        if (each.armed && time_before(each.due, end))
            late++;
        if (each.armed)
            CHECK(del_timer(each.timer));
    }
    CHECK_EQ(late, 0);
    CHECK_EQ(wrong_tick_runs, 0);
    CHECK_EQ(stray_runs, 0);
    CHECK(wheel_empty_below(timer_level_count));
}

// The lowest level that holds a timer, or the number of levels when none does.
unsigned lowest_busy_level()
{
    for (unsigned level = 0; level < timer_level_count; level++) {
        if (!wheel_empty_below(level + 1))
            return level;
    }
    return timer_level_count;
}

// One tick when level 1 holds timers; otherwise on to the next cascade of the lowest level that does,
// as the empty ticks between would have gone.
void advance()
{
    unsigned level = lowest_busy_level();
    if (level == 0 || level == timer_level_count) {
        step_to(timer_wheel_time);
        return;
    }
    u32 period = 1u << (timer_first_level_bits + (level - 1) * timer_level_bits);
    u32 next = (timer_wheel_time + period - 1) & ~(period - 1);
    if (next != timer_wheel_time)
        place_wheel_at(next);
    step_to(next);
}

// Level 5: timers far ahead come down through every level, over the wrap, and run at their tick.
void come_down_from_level_five(random_source& random)
{
    u32 start = 0u - (2u << 26) + 12345;
    place_wheel_at(start);
    constexpr size_t far_count = 40;
    for (size_t i = 0; i < far_count; i++) {
        arm(timers[i], start + (1u << 26) + random.below(3u << 26));
        CHECK_EQ(level_of(timers[i].timer), 4);
    }
    for (size_t i = 0; i < far_count; i++) {
        for (int steps = 0; timers[i].armed && steps < 100000; steps++)
            advance();
        CHECK_EQ(timers[i].runs, 1);
        CHECK_EQ(timers[i].ran_at, timers[i].due);
    }
    CHECK_EQ(wrong_tick_runs, 0);
    CHECK_EQ(stray_runs, 0);
    CHECK(wheel_empty_below(timer_level_count));
}

void old_timer_ran()
{
    timers[0].runs++;
}

// The old-style slots, the last one armed too: the walk ends.
void old_style_slots()
{
    timers[0].runs = 0;
    // The consoles keep their blank timer armed in its own slot.
    const u32 console_slot = timer_active & 1u << to_underlying(timer_slot::console_blank);
    arm_timer_slot(static_cast<timer_slot>(31), jiffies, old_timer_ran);
    arm_timer_slot(timer_slot::serial_poll, jiffies + 1000, old_timer_ran);
    bottom_half_mark(bottom_half::timer);
    run_softirqs();
    irq_enable();
    CHECK_EQ(timers[0].runs, 1);
    CHECK_EQ(timer_active, console_slot | 1u << to_underlying(timer_slot::serial_poll));
    disarm_timer_slot(timer_slot::serial_poll);
    CHECK_EQ(timer_active, console_slot);
}

void run_timer_checks()
{
    random_source random{0x2545f491};
    disable_irq(tick_irq);
    u32 saved_time = timer_wheel_time;
    u32 saved_jiffies = jiffies;
    // The daemons' timers wait outside the wheel while it is borrowed.
    kernel_timer* waiting[32];
    size_t waiting_count = 0;
    for (timer_vector& level : timer_wheel) {
        for (unsigned slot = 0; slot < level.size; slot++) {
            while (kernel_timer* timer = level.slots[slot].first()) {
                timer_chain::remove(*timer);
                if (waiting_count < array_size(waiting))
                    waiting[waiting_count++] = timer;
            }
        }
    }

    turn_the_lower_levels(random);
    for (model_timer& each : timers)
        each = {};
    come_down_from_level_five(random);

    place_wheel_at(saved_time);
    jiffies = saved_jiffies;
    for (size_t i = 0; i < waiting_count; i++)
        add_timer(*waiting[i]);
    enable_irq(tick_irq);
    old_style_slots();
    checks_done();
}
INITCALL(run_timer_checks);

} // namespace
