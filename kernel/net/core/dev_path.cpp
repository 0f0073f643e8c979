// The way of packets through devices: the receive backlog and its soft interrupt, the taps and protocol
// handlers, sending through a device's discipline, and the transmit soft interrupt.
//
// Drivers hand in received packets from their interrupt handlers, so the backlog changes with interrupts
// off. The handler lists change with soft interrupts held off.

#include <asm/time.h>
#include <kavro/core/time.h>
#include <kavro/core/timer.h>
#include <kavro/net/dst.h>
#include <kavro/net/ethernet.h>
#include <kavro/net/qdisc.h>
#include <kavro/net/sock.h>
#include <kavro/net/softnet.h>
#include <kavro/proc/proc_entry.h>

// Received packets go from netif_rx into one backlog; net_rx_softirq takes them out and offers
// each to the taps, then to the handlers of its protocol. For sending, dev_queue_xmit gives a
// packet to the device's discipline or, if that has no enqueue, straight to the driver. Interrupt
// handlers leave work for net_tx_action on two lists in softnet: buffers to free and devices to
// restart. netdev_boot_init probes the boot devices, then registers both soft interrupts.
constinit int netdev_nit = 0;

extern bool dev_boot_phase;
void dev_proc_init();
void dev_mcast_boot_init();

constinit softnet_data softnet = {};

namespace {

constexpr int receive_budget = 300;

constinit packet_handler* ptype_all = nullptr;
constinit packet_handler* ptype_base[16] = {};

// The low four bits of the type pick the chain, so 0x0806 goes to chain 6. Types that share a
// chain are told apart in receive_one.
packet_handler*& chain_of(const packet_handler& handler)
{
    return handler.type == be16(ETH_P_ALL) ? ptype_all : ptype_base[handler.type.value() & 15];
}

void stamp_now(skbuff& skb)
{
    do_gettimeofday(skb.stamp);
}

// An old-style handler wants a head of its own, and no timers while it runs.
int deliver_to_old_ones(packet_handler& handler, skb_ref skb, bool last)
{
    // Earlier handlers get a clone because the buffer must still go to the next one; the last
    // takes the buffer itself. If cloning fails, this handler misses the packet.
    skb_ref own = last ? move(skb) : skb_clone(*skb, MEM_ATOMIC);
    if (!own)
        return 0;
    // Read before the move, since the handle may be empty by the time the other arguments are
    // evaluated.
    netdevice& dev = *own->dev;
    return handler.func(move(own), dev, handler);
}

// A handler without data counts as old-style. The others may receive a buffer that later handlers
// share, so they must not change it in place.
int deliver(packet_handler& handler, skb_ref skb, bool last)
{
    if (!handler.data)
        return deliver_to_old_ones(handler, move(skb), last);
    netdevice& dev = *skb->dev;
    return handler.func(move(skb), dev, handler);
}

// Delivery lags one handler behind, so that the last match is known and can be given the caller's
// own reference. With one tap and one protocol handler, the tap gets a shared reference when the
// second is offered, and the second gets the packet itself.
void receive_one(skb_ref skb)
{
    if (netdevice* dev = skb->rx_dev; dev && dev->master) {
        netdevice* master = dev->master;
        // The packet's counted reference moves from the member device to its master; the master is
        // held before the member is let go.
        dev_hold(*master);
        skb->rx_dev = skb->dev = master;
        dev_put(*dev);
    }
    skb->network_header = skb->transport_header = skb->data;
    packet_handler* pending = nullptr;
    auto offer = [&](packet_handler& handler) {
        if (pending)
            deliver(*pending, share_ref(skb.get()), false);
        pending = &handler;
    };
    for (packet_handler* h = ptype_all; h; h = h->next)
        if (!h->dev || h->dev == skb->dev)
            offer(*h);
    for (packet_handler* h = ptype_base[skb->protocol.value() & 15]; h; h = h->next)
        if (h->type == skb->protocol && (!h->dev || h->dev == skb->dev))
            offer(*h);
    if (pending)
        deliver(*pending, move(skb), true);
}

void net_rx_softirq(softirq_handler&)
{
    u32 start = jiffies;
    int budget = receive_budget;
    for (;;) {
        skb_ref skb;
        {
            // Interrupts are off only for the dequeue, so drivers can add packets while
            // receive_one runs.
            irq_guard atomic;
            skb = __skb_dequeue(softnet.input_pkt_queue);
            if (!skb) {
                softnet.throttle = false;
                return;
            }
        }
        receive_one(move(skb));
        // The count is tested before it drops, so a run ends after at most 302 packets, or sooner
        // once two ticks have passed. The raise is needed: a throttled netif_rx drops packets
        // without raising, and the rest of the backlog would wait.
        if (budget-- < 0 || jiffies - start >= 2) {
            softnet.time_squeeze++;
            softirq_raise(softirq::net_receive);
            return;
        }
    }
}

void net_tx_action(softirq_handler&)
{
    if (!skb_queue_empty(softnet.completion_queue)) {
        skb_queue done;
        {
            // Buffers are moved to a private queue with interrupts off and freed with them on,
            // which keeps the blocked time short.
            irq_guard atomic;
            while (skb_ref skb = __skb_dequeue(softnet.completion_queue))
                __skb_queue_tail(done, move(skb));
        }
        skb_queue_purge(done);
    }
    netdevice* scheduled;
    {
        irq_guard atomic;
        scheduled = exchange(softnet.output_queue, nullptr);
    }
    while (netdevice* dev = scheduled) {
        // The link must be read before the scheduled bit is cleared. After that an interrupt may
        // schedule the device again and overwrite next_sched, which would lose the rest of this
        // list.
        scheduled = exchange(dev->next_sched, nullptr);
        {
            irq_guard atomic;
            // Cleared before the discipline runs, so that a wake-up during the run schedules the
            // device anew.
            dev->state.clear(link_state::scheduled);
        }
        while (qdisc_restart(*dev) < 0 && !netif_queue_stopped(*dev))
            ;
    }
}

void dev_proc_stats(proc_text& text, void*)
{
    text.print("%08x %08x %08x %08x %08x %08x %08x %08x %08x\n", softnet.total, softnet.dropped,
               softnet.time_squeeze, softnet.throttled, 0u, 0u, 0u, 0u, 0u);
}

} // namespace

// The handler itself is linked, not a copy, so it must stay in place until dev_remove_pack. The
// newest handler in a chain comes first.
void dev_add_pack(packet_handler& handler)
{
    bh_guard held;
    // This count lets dev_queue_xmit skip the taps when there are none.
    if (handler.type == be16(ETH_P_ALL))
        netdev_nit++;
    packet_handler*& head = chain_of(handler);
    handler.next = head;
    head = &handler;
}

// The type selects the chain, so it must be the same as when the handler was added.
void dev_remove_pack(packet_handler& handler)
{
    bh_guard held;
    for (packet_handler** place = &chain_of(handler); *place; place = &(*place)->next) {
        if (*place == &handler) {
            *place = handler.next;
            if (handler.type == be16(ETH_P_ALL))
                netdev_nit--;
            return;
        }
    }
    printk("<4>dev_remove_pack: %p not found.\n", &handler);
}

void dev_queue_xmit_nit(skbuff& skb, netdevice& dev)
{
    stamp_now(skb);
    for (packet_handler* tap = ptype_all; tap; tap = tap->next) {
        // A tap whose data is the sending socket is passed over, so a socket does not see its own
        // packets.
        if ((tap->dev && tap->dev != &dev) || tap->data == skb.sk)
            continue;
        skb_ref copy = skb_clone(skb, MEM_ATOMIC);
        if (!copy)
            break;
        copy->link_header = copy->data;
        // A network header outside the data is replaced by a guess: just past the link header, 14
        // bytes in for Ethernet.
        if (copy->network_header < copy->data || copy->network_header >= copy->tail) {
            if (net_ratelimit())
                printk("<7>protocol %04x is buggy, dev %s\n", copy->protocol.value(), dev.name);
            copy->network_header = copy->data + (dev.hard_header ? dev.hard_header_len : 0);
        }
        copy->packet_class = packet_class::outgoing;
        copy->dev = &dev;
        tap->func(move(copy), dev, *tap);
    }
}

void dev_loopback_xmit(skbuff& skb)
{
    skb_ref copy = skb_clone(skb, MEM_ATOMIC);
    if (!copy)
        return;
    copy->link_header = copy->data;
    // Drops the link header, as receive_one takes the start of the data for the network header. A
    // network header lying before the data becomes a huge unsigned offset and fails the test.
    if (copy->network_header && static_cast<size_t>(copy->network_header - copy->data) <= copy->len)
        skb_pull(*copy, copy->network_header - copy->data);
    copy->packet_class = packet_class::looped_back;
    copy->csum_state = csum_state::verified;
    if (!copy->dst)
        printk("<7>BUG: packet without dst looped back 1\n");
    netif_rx(move(copy));
}

// Takes over the packet. With a discipline the result is that of queueing, not of the later
// transmission.
int dev_queue_xmit(skb_ref skb)
{
    bh_guard held;
    netdevice& dev = *skb->dev;
    qdisc& q = *dev.qdisc;
    if (q.enqueue) {
        int result = q.enqueue(move(skb), q);
        while (!netif_queue_stopped(dev) && qdisc_restart(dev) < 0)
            ;
        return result == NET_XMIT_BYPASS ? 0 : result;
    }
    if (netif_is_up(dev)) {
        // Stops endless recursion when a device's transmit routine sends through the same device
        // again.
        if (!dev.in_driver) {
            dev.in_driver = true;
            if (!netif_queue_stopped(dev)) {
                if (netdev_nit)
                    dev_queue_xmit_nit(*skb, dev);
                if (dev.hard_start_xmit(skb, dev) == 0) {
                    dev.in_driver = false;
                    return 0;
                }
            }
            dev.in_driver = false;
            // Without a discipline there is nowhere to keep a packet the driver cannot take now,
            // so the send fails.
            if (net_ratelimit())
                printk("<7>Virtual device %s asks to queue packet!\n", dev.name);
        } else if (net_ratelimit()) {
            printk("<7>Dead loop on virtual device %s, fix it urgently!\n", dev.name);
        }
    }
    return -ENETDOWN;
}

void netif_rx(skb_ref skb)
{
    if (skb->stamp.tv_sec == 0)
        stamp_now(*skb);
    irq_guard atomic;
    softnet.total++;
    skb_queue& backlog = softnet.input_pkt_queue;
    bool queue = false;
    // Once the backlog exceeds its limit, new packets are dropped until it is empty, not merely
    // shorter. With a limit of 300 it holds up to 301 packets. throttled counts these episodes,
    // dropped the packets lost.
    if (backlog.qlen > netdev_max_backlog) {
        if (!softnet.throttle) {
            softnet.throttle = true;
            softnet.throttled++;
        }
    } else if (backlog.qlen == 0) {
        softnet.throttle = false;
        queue = true;
    } else {
        queue = !softnet.throttle;
    }
    if (!queue) {
        softnet.dropped++;
        return;
    }
    dev_assign(skb->rx_dev, skb->dev);
    __skb_queue_tail(backlog, move(skb));
    softirq_raise(softirq::net_receive);
}

// A device has one next_sched link, so the scheduled bit keeps it from being listed twice.
void __netif_schedule(netdevice& dev)
{
    irq_guard atomic;
    if (dev.state.has(link_state::scheduled))
        return;
    dev.state.set(link_state::scheduled);
    dev.next_sched = softnet.output_queue;
    softnet.output_queue = &dev;
    softirq_raise(softirq::net_transmit);
}

// A stopped device is left out, because netif_wake_queue will schedule it.
void netif_schedule(netdevice& dev)
{
    if (!netif_queue_stopped(dev))
        __netif_schedule(dev);
}

void netif_wake_queue(netdevice& dev)
{
    {
        irq_guard atomic;
        dev.state.clear(link_state::queue_stopped);
    }
    __netif_schedule(dev);
}

void netif_stop_queue(netdevice& dev)
{
    irq_guard atomic;
    dev.state.set(link_state::queue_stopped);
}

void dev_kfree_skb_irq(skb_ref skb)
{
    // The reference is counted down by hand, so the handle must be detached or it would count down
    // again.
    if (--skb->users != 0) {
        (void)skb.detach();
        return;
    }
    // Back to one, so that the purge in net_tx_action drops the last reference and frees the
    // buffer.
    skb->users = atomic_count(1);
    irq_guard atomic;
    __skb_queue_tail(softnet.completion_queue, move(skb));
    softirq_raise(softirq::net_transmit);
}

// The routine runs with soft interrupts held off, so it must not sleep.
void net_call_rx_atomic(void (*routine)())
{
    bh_guard held;
    routine();
}

int netdev_boot_init()
{
    for (netdevice* dev = dev_base.first(); dev;) {
        // Read first, as a device whose init fails is unlinked and released below.
        netdevice* next = dev->next;
        dev->in_driver = false;
        // An init routine may set another index here; if -1 remains, the device is its own link.
        dev->link_ifindex = -1;
        dev_hold(*dev);
        if (strchr(dev->name, '%'))
            dev_alloc_name(*dev, dev->name);
        if (!dev->init || dev->init(*dev) == 0) {
            dev->ifindex = dev_new_index();
            if (dev->link_ifindex == -1)
                dev->link_ifindex = dev->ifindex;
            dev_qdisc_init(*dev);
            dev->state.set(link_state::present);
        } else {
            {
                bh_guard held;
                dev_base.remove(*dev);
            }
            dev->deadbeaf = true;
            dev_put(*dev);
        }
        dev = next;
    }
    dev_proc_init();
    create_proc_read_entry("net/softnet_stat", 0, nullptr, proc_read<dev_proc_stats>);
    dev_boot_phase = false;
    register_softirq(softirq::net_transmit, net_tx_action);
    register_softirq(softirq::net_receive, net_rx_softirq);
    dst_boot_init();
    dev_mcast_boot_init();
    netdev_probe_init();
    return 0;
}
