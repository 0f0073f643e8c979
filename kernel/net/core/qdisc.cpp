// The three built-in queueing disciplines, restarting a device's transmitter, and its watchdog.
//
// Soft interrupts are held off around every change of a device's discipline, so the transmit soft
// interrupt never meets one half set up. A pending watchdog timer holds a reference on its device.

#include <kavro/core/sched.h>
#include <kavro/core/timer.h>
#include <kavro/memory/slab.h>
#include <kavro/net/qdisc.h>

namespace {

constexpr u8 priority_to_band[16] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
constexpr int default_watchdog_ticks = 5 * HZ;

int noop_enqueue(skb_ref, qdisc&)
{
    return NET_XMIT_CN;
}

skb_ref noop_dequeue(qdisc&)
{
    return nullptr;
}

int noop_requeue(skb_ref skb, qdisc&)
{
    if (net_ratelimit())
        printk("<7>%s deferred output. It is buggy.\n", skb->dev ? skb->dev->name : "?");
    return NET_XMIT_CN;
}

constinit const qdisc_ops noop_qdisc_ops = {
    .id = "noop", .enqueue = noop_enqueue, .dequeue = noop_dequeue, .requeue = noop_requeue};
constinit const qdisc_ops noqueue_qdisc_ops = {
    .id = "noqueue", .enqueue = noop_enqueue, .dequeue = noop_dequeue, .requeue = noop_requeue};

skb_queue& band_of(qdisc& q, const skbuff& skb)
{
    return q.bands[priority_to_band[skb.priority & 15]];
}

int pfifo_fast_enqueue(skb_ref skb, qdisc& q)
{
    skb_queue& band = band_of(q, *skb);
    if (band.qlen > skb->dev->tx_queue_len) {
        q.drops++;
        return NET_XMIT_DROP;
    }
    __skb_queue_tail(band, move(skb));
    q.q.qlen++;
    return 0;
}

skb_ref pfifo_fast_dequeue(qdisc& q)
{
    for (skb_queue& band : q.bands) {
        if (skb_ref skb = __skb_dequeue(band)) {
            q.q.qlen--;
            return skb;
        }
    }
    return nullptr;
}

int pfifo_fast_requeue(skb_ref skb, qdisc& q)
{
    skb_queue& band = band_of(q, *skb);
    __skb_queue_head(band, move(skb));
    q.q.qlen++;
    return 0;
}

void pfifo_fast_reset(qdisc& q)
{
    for (skb_queue& band : q.bands)
        skb_queue_purge(band);
    q.q.qlen = 0;
}

constinit const qdisc_ops pfifo_fast_ops = {
    .id = "pfifo_fast",
    .enqueue = pfifo_fast_enqueue,
    .dequeue = pfifo_fast_dequeue,
    .requeue = pfifo_fast_requeue,
    .reset = pfifo_fast_reset,
};

void drop_device_reference(netdevice& dev)
{
    dev_put(dev);
}

void netdev_watchdog_timer(netdevice& dev)
{
    {
        bh_guard held;
        if (dev.qdisc != &noop_qdisc && dev.state.has(link_state::present) &&
            dev.state.has(link_state::running) && !dev.state.has(link_state::no_carrier)) {
            if (netif_queue_stopped(dev) &&
                jiffies - dev.trans_start > static_cast<u32>(dev.watchdog_timeo)) {
                printk("<6>NETDEV WATCHDOG: %s: transmit timed out\n", dev.name);
                dev.tx_timeout(dev);
            }
            if (!mod_timer(dev.watchdog_timer, jiffies + dev.watchdog_timeo))
                dev_hold(dev);
        }
    }
    drop_device_reference(dev);
}

} // namespace

constinit qdisc noop_qdisc = {
    .enqueue = noop_enqueue, .dequeue = noop_dequeue, .built_in = true, .ops = &noop_qdisc_ops};
constinit qdisc noqueue_qdisc = {.dequeue = noop_dequeue, .built_in = true, .ops = &noqueue_qdisc_ops};

qdisc* qdisc_create_dflt(netdevice& dev, const qdisc_ops& ops)
{
    qdisc* q = kmalloc_object<qdisc>(MEM_KERNEL);
    if (!q)
        return nullptr;
    q->ops = &ops;
    q->enqueue = ops.enqueue;
    q->dequeue = ops.dequeue;
    q->dev = &dev;
    if (ops.init && ops.init(*q)) {
        kfree(q);
        return nullptr;
    }
    return q;
}

void qdisc_reset(qdisc& q)
{
    if (q.ops->reset)
        q.ops->reset(q);
}

void qdisc_destroy(qdisc& q)
{
    if (--q.refcnt != 0)
        return;
    qdisc_reset(q);
    if (q.ops->destroy)
        q.ops->destroy(q);
    if (!q.built_in) {
        q.~qdisc();
        kfree(&q);
    }
}

int qdisc_restart(netdevice& dev)
{
    qdisc& q = *dev.qdisc;
    skb_ref skb = q.dequeue(q);
    if (!skb)
        return static_cast<int>(q.q.qlen);
    dev.in_driver = true;
    if (!netif_queue_stopped(dev)) {
        if (netdev_nit)
            dev_queue_xmit_nit(*skb, dev);
        if (dev.hard_start_xmit(skb, dev) == 0) {
            dev.in_driver = false;
            return -1;
        }
    }
    dev.in_driver = false;
    dev.qdisc->ops->requeue(move(skb), *dev.qdisc);
    if (!netif_queue_stopped(dev))
        __netif_schedule(dev);
    return 1;
}

void netdev_watchdog_init(netdevice& dev)
{
    timer_init<netdev_watchdog_timer>(dev.watchdog_timer, dev);
}

void dev_qdisc_init(netdevice& dev)
{
    {
        bh_guard held;
        dev.qdisc = &noop_qdisc;
    }
    dev.qdisc_sleeping = &noop_qdisc;
    netdev_watchdog_init(dev);
}

void dev_qdisc_activate(netdevice& dev)
{
    if (dev.qdisc_sleeping == &noop_qdisc) {
        if (dev.tx_queue_len == 0) {
            dev.qdisc_sleeping = &noqueue_qdisc;
        } else {
            qdisc* q = qdisc_create_dflt(dev, pfifo_fast_ops);
            if (!q) {
                printk("<6>%s: activation failed\n", dev.name);
                return;
            }
            dev.qdisc_sleeping = q;
        }
    }
    bh_guard held;
    dev.qdisc = dev.qdisc_sleeping;
    if (dev.qdisc != &noqueue_qdisc) {
        dev.trans_start = jiffies;
        __netdev_watchdog_up(dev);
    }
}

void dev_qdisc_deactivate(netdevice& dev)
{
    {
        bh_guard held;
        qdisc* active = exchange(dev.qdisc, &noop_qdisc);
        qdisc_reset(*active);
    }
    netdev_watchdog_down(dev);
    while (dev.state.has(link_state::scheduled))
        yield_processor();
}

void dev_shutdown(netdevice& dev)
{
    bh_guard held;
    qdisc* kept = exchange(dev.qdisc_sleeping, &noop_qdisc);
    dev.qdisc = &noop_qdisc;
    qdisc_destroy(*kept);
    net_assert(!dev.watchdog_timer.pending(), "dev->watchdog_timer.prev == NULL", "sch_generic");
}

void __netdev_watchdog_up(netdevice& dev)
{
    if (!dev.tx_timeout)
        return;
    if (dev.watchdog_timeo <= 0)
        dev.watchdog_timeo = default_watchdog_ticks;
    if (!mod_timer(dev.watchdog_timer, jiffies + dev.watchdog_timeo))
        dev_hold(dev);
}

void netdev_watchdog_up(netdevice& dev)
{
    bh_guard held;
    __netdev_watchdog_up(dev);
}

void netdev_watchdog_down(netdevice& dev)
{
    bh_guard held;
    if (del_timer(dev.watchdog_timer))
        --dev.refcnt;
}
