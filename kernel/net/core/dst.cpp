// The destination cache's common part: entries of any family, and the garbage list where retired entries
// wait for their last user.
//
// The garbage timer runs only while the list holds entries: soon after a retirement, then ever more
// rarely while entries stay referenced.

#include <kavro/core/timer.h>
#include <kavro/memory/slab.h>
#include <kavro/net/dst.h>
#include <kavro/net/neighbour.h>

namespace {

// dst_free destroys an unused entry at once and puts one still in use on a garbage list, which
// dst_garbage_timer sweeps. Device events reach the listed entries through the notifier, which
// makes them drop packets and may move them to the loopback device. Both ways end in dst_destroy,
// which gives back what the entry holds.
constexpr u32 gc_step_limit = 500;
constexpr u32 gc_interval_start = 100;
constexpr u32 gc_interval_cap = 12000;

constinit dst_cache_entry* dst_garbage_head = nullptr;
constinit u32 dst_gc_step = gc_interval_cap;
constinit u32 dst_gc_interval = gc_interval_start;
constinit kernel_timer dst_garbage_tick = {};

void restart_timer(u32 ticks)
{
    mod_timer(dst_garbage_tick, jiffies + ticks);
}

void dst_garbage_timer(void*)
{
    del_timer(dst_garbage_tick);
    // The walk keeps the address of the link, so unlinking needs no special case for the head.
    dst_cache_entry** place = &dst_garbage_head;
    while (dst_cache_entry* dst = *place) {
        if (dst->refcnt == 0) {
            *place = dst->next;
            dst_destroy(*dst);
        } else {
            place = &dst->next;
        }
    }
    if (!dst_garbage_head) {
        dst_gc_step = gc_interval_cap;
        return;
    }
    // After a retirement the waits are 100, 600, 1600 and 3100 ticks, as the step itself grows by
    // 500 each time, up to a wait of 12000.
    dst_gc_interval = min(dst_gc_interval + dst_gc_step, gc_interval_cap);
    dst_gc_step += gc_step_limit;
    restart_timer(dst_gc_interval);
}

int dst_netdev_event(notifier_block&, u32 event, void* data)
{
    if (event != NETDEV_DOWN && event != NETDEV_UNREGISTER)
        return 0;
    netdevice& dev = *static_cast<netdevice*>(data);
    bh_guard held;
    for (dst_cache_entry* dst = dst_garbage_head; dst; dst = dst->next) {
        if (dst->dev != &dev)
            continue;
        // dst_drop_output as the output marks an entry that an earlier event, or __dst_free, has
        // already shut off. Only such an entry moves to loopback, which releases its hold on the
        // leaving device.
        if (event == NETDEV_UNREGISTER && !dev.new_style && dst->output == dst_drop_output) {
            dev_assign(dst->dev, &loopback_dev);
            dst->output = dst_drop_input;
            if (dst->neighbour && dst->neighbour->dev == &dev)
                dev_assign(dst->neighbour->dev, &loopback_dev);
        } else {
            dst->input = dst_drop_input;
            dst->output = dst_drop_output;
        }
    }
    return 0;
}

constinit notifier_block dst_dev_notifier = {.call = dst_netdev_event};

} // namespace

int dst_drop_input(skb_ref)
{
    return 0;
}

// Must remain a function distinct from dst_drop_input, since dst_netdev_event compares its
// address.
int dst_drop_output(skb_ref)
{
    return 0;
}

dst_cache_entry* dst_alloc(dst_cache_ops& ops)
{
    // Above the threshold the family's collector runs first, and a nonzero result from it refuses
    // the allocation.
    if (ops.gc && static_cast<u32>(ops.entries.value()) > ops.gc_thresh && ops.gc())
        return nullptr;
    void* memory = kmem_cache_alloc(ops.object_cache, MEM_ATOMIC);
    if (!memory)
        return nullptr;
    memset(memory, 0, ops.entry_size);
    dst_cache_entry* dst = construct<dst_cache_entry>(memory);
    dst->ops = &ops;
    dst->lastuse = jiffies;
    ++ops.entries;
    return dst;
}

void __dst_free(dst_cache_entry& dst)
{
    bh_guard held;
    if (!dst.dev || !netif_is_up(*dst.dev)) {
        dst.input = dst_drop_input;
        dst.output = dst_drop_output;
    }
    dst.obsolete = dst_retired;
    dst.next = dst_garbage_head;
    dst_garbage_head = &dst;
    // A timer that has backed off, or is idle with the step at its cap, starts again at 100 ticks.
    // At a step of 500 the early sweep is already due and is left alone.
    if (dst_gc_step > gc_step_limit) {
        del_timer(dst_garbage_tick);
        dst_gc_step = gc_step_limit;
        dst_gc_interval = gc_interval_start;
        restart_timer(gc_interval_start);
    }
}

void dst_free(dst_cache_entry& dst)
{
    // The entry is already on the garbage list; linking it twice would corrupt the list.
    if (dst.obsolete >= dst_retired)
        return;
    if (dst.refcnt == 0)
        dst_destroy(dst);
    else
        __dst_free(dst);
}

void dst_destroy(dst_cache_entry& dst)
{
    if (hh_entry* hh = exchange(dst.hh, nullptr))
        ref_release(*hh);
    if (neighbour* n = exchange(dst.neighbour, nullptr))
        ref_release(*n);
    dst_cache_ops& ops = *dst.ops;
    --ops.entries;
    // The family's hook runs while the entry still has its device, but after the neighbour and
    // cached header are gone.
    if (ops.destroy)
        ops.destroy(dst);
    if (netdevice* dev = exchange(dst.dev, nullptr))
        dev_put(*dev);
    kmem_cache_free(ops.object_cache, &dst);
}

void dst_confirm(dst_cache_entry* dst)
{
    if (dst && dst->neighbour)
        dst->neighbour->confirmed = jiffies;
}

void dst_boot_init()
{
    // The timer needs its function before __dst_free first starts it.
    dst_garbage_tick = {.function = dst_garbage_timer};
    register_netdevice_notifier(dst_dev_notifier);
}
