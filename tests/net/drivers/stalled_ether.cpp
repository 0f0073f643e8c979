// An Ethernet device whose other end is this driver: it stalls the transmitter to show the order of the
// bands, their limit and the watchdog, then lets the queue drain; it feeds the receive path to show
// framing, the taps and the backlog's limit, and it checks the multicast list and the device requests.

#include <asm/uaccess.h>
#include <kavro/core/initcall.h>
#include <kavro/core/sched.h>
#include <kavro/core/task.h>
#include <kavro/memory/slab.h>
#include <kavro/net/dst.h>
#include <kavro/net/ethernet.h>
#include <kavro/net/neighbour.h>
#include <kavro/net/qdisc.h>
#include <kavro/net/softnet.h>
#include <support/check.h>

namespace {

// What the device callbacks record and the checks read back. Nothing resets the counters, so a
// check that runs after others have sent must save a count first and compare the difference. Only
// stalled steers the device: while it is set, stalled_transmit takes no packet.
struct far_end {
    bool stalled = false;
    int refused = 0;
    int timeouts = 0;
    int filter_reloads = 0;
    u32 sent_priorities[64] = {};
    int sent = 0;
    u8 last_frame[64] = {};
    u32 last_length = 0;
    netdev_stats stats = {};
} wire;

// Returning 1 leaves the buffer with the caller, which has to keep it for another try; returning 0
// means the packet was taken, so it is freed here. The queue is stopped before a refusal, so that
// the device is not offered packets again until something wakes it.
int stalled_transmit(skb_ref& skb, netdevice& dev)
{
    if (wire.stalled) {
        netif_stop_queue(dev);
        wire.refused++;
        return 1;
    }
    // Packets past the 64th are still counted, but their priority is not recorded; loops that read
    // the array need the same bound.
    if (wire.sent < 64)
        wire.sent_priorities[wire.sent] = skb->priority;
    wire.sent++;
    wire.last_length = skb->len;
    memcpy(wire.last_frame, skb->data, min<u32>(skb->len, sizeof wire.last_frame));
    wire.stats.tx_packets++;
    skb.reset();
    return 0;
}

// Counts without waking the queue, so the transmitter stays stopped and the watchdog can report it
// again after another period.
void timed_out(netdevice&)
{
    wire.timeouts++;
}

void reload_filter(netdevice&)
{
    wire.filter_reloads++;
}

netdev_stats* stats_of(netdevice&)
{
    return &wire.stats;
}

// Builds a complete frame of 34 bytes: 20 of data with the 14-byte link header pushed into the 16
// bytes reserved in front. Reserving less than 14 would leave no room for the header.
skb_ref packet_with_priority(netdevice& dev, u32 priority)
{
    skb_ref skb = alloc_skb(64, MEM_KERNEL);
    skb_reserve(*skb, 16);
    memset(skb_put(*skb, 20), 0x5a, 20);
    skb->network_header = skb->data;
    static const u8 broadcast[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    dev.hard_header(*skb, dev, 0x88b5, broadcast, nullptr, 20);
    skb->dev = &dev;
    skb->priority = priority;
    return skb;
}

// Has to be the first check that transmits, because it expects wire.sent to be 0 and reads
// sent_priorities from its start.
void bands_limits_and_watchdog(netdevice& dev)
{
    CHECK(dev.qdisc != &noop_qdisc);
    CHECK(dev.qdisc != &noqueue_qdisc);
    wire.stalled = true;
    // Priority 6 is the first band, 0 the second, 1 the third. Each band holds its limit and one more.
    const u32 priorities[] = {1, 0, 6};
    int kept = 0, dropped = 0;
    for (u32 priority : priorities) {
        for (int i = 0; i < 8; i++) {
            // A result that is neither 0 nor NET_XMIT_DROP is counted nowhere, and the sum of kept
            // and dropped below then falls short of 24.
            int result = dev_queue_xmit(packet_with_priority(dev, priority));
            if (result == 0)
                kept++;
            else if (result == NET_XMIT_DROP)
                dropped++;
        }
    }
    // With tx_queue_len at 4 each band keeps 5 of its 8 packets, so 15 are kept and 9 dropped. The
    // packet that the transmitter refused went back to the queue, which is why the queue length
    // equals kept.
    CHECK_EQ(kept, 3 * static_cast<int>(dev.tx_queue_len + 1));
    CHECK_EQ(dropped, 24 - kept);
    CHECK_EQ(dev.qdisc->drops, static_cast<u32>(dropped));
    CHECK_EQ(dev.qdisc->q.qlen, static_cast<u32>(kept));
    CHECK(netif_queue_stopped(dev));
    CHECK_EQ(wire.sent, 0);

    // The transmitter stays stopped, so the watchdog reports it, once a period.
    current->state = task_state::uninterruptible;
    // With a period of 20 ticks this sleeps for 65, enough for about three reports; the bounds of
    // 2 and 4 leave room for where the timer stands at the start. The task state has to be set
    // before every such call, or the task would still count as runnable and the wait would not
    // hold.
    schedule_timeout(dev.watchdog_timeo * 3 + 5);
    CHECK_GE(wire.timeouts, 2);
    CHECK_LE(wire.timeouts, 4);

    // Once the far end takes packets again the queue drains, the first band first.
    wire.stalled = false;
    // The stall is lifted first; woken earlier, the queue would only be refused and stopped again.
    netif_wake_queue(dev);
    current->state = task_state::uninterruptible;
    schedule_timeout(2);
    CHECK_EQ(wire.sent, kept);
    // The bands were filled in the order 1, 0, 6 and must leave as 6, 0, 1. With five to a band,
    // packet 7 falls in group 7 / 5 = 1 and so has priority 0.
    const u32 expected[] = {6, 0, 1};
    int per_band = static_cast<int>(dev.tx_queue_len + 1);
    for (int i = 0; i < kept && i < 64; i++)
        CHECK_EQ(wire.sent_priorities[i], expected[i / per_band]);
    CHECK_EQ(dev.qdisc->q.qlen, 0u);
}

int taps_seen = 0;
packet_class last_class = packet_class::host;

// Takes its buffer by value, so the reference is given back on return and the tap holds on to no
// packet.
int count_tap(skb_ref skb, netdevice&, packet_handler&)
{
    taps_seen++;
    last_class = skb->packet_class;
    return 0;
}

packet_handler tap = {.type = ETH_P_ALL, .func = count_tap, .data = &taps_seen};

// Makes a received frame of 60 bytes. eth_type_trans takes the 14-byte header off and sets the
// packet class from the destination, leaving 46 bytes. The allocation must not sleep, because
// receive_path also calls this with soft interrupts held off.
skb_ref frame_to(netdevice& dev, const u8* destination)
{
    skb_ref skb = alloc_skb(100, MEM_ATOMIC);
    ethernet_header& header = header_at<ethernet_header>(skb_put(*skb, ETH_HLEN));
    memcpy(header.destination, destination, ETH_ALEN);
    memset(header.source, 0x22, ETH_ALEN);
    header.type = 0x88b5;
    memset(skb_put(*skb, 46), 0, 46);
    skb->dev = &dev;
    skb->protocol = eth_type_trans(*skb, dev);
    return skb;
}

// Frames whose type field is a length, a header built for raw 802.3, and the limits of the MTU and of
// changing the address.
void framing_edges(netdevice& dev)
{
    // A type field below 0x0600 is a length. 0x05dc is 1500, so the data decide: a start of 0xff
    // bytes means raw 802.3, anything else 802.2. 0x0600 is the first real type and stands as it
    // is, even before 0xff data.
    const struct {
        u16 type;
        u8 first;
        u16 protocol;
    } frames[] = {{0x05dc, 0xff, ETH_P_802_3}, {0x05dc, 0xaa, ETH_P_802_2}, {0x0600, 0xff, 0x0600}};
    for (auto& f : frames) {
        skb_ref skb = alloc_skb(100, MEM_KERNEL);
        ethernet_header& header = header_at<ethernet_header>(skb_put(*skb, ETH_HLEN));
        memcpy(header.destination, dev.dev_addr, ETH_ALEN);
        memset(header.source, 0x22, ETH_ALEN);
        header.type = f.type;
        memset(skb_put(*skb, 46), f.first, 46);
        CHECK_EQ(eth_type_trans(*skb, dev).value(), f.protocol);
        CHECK_EQ(static_cast<int>(skb->packet_class), static_cast<int>(packet_class::host));
    }

    skb_ref raw = alloc_skb(100, MEM_KERNEL);
    skb_reserve(*raw, ETH_HLEN);
    memset(skb_put(*raw, 77), 0, 77);
    // For raw 802.3 the type field carries the data length instead of the protocol. The length is
    // passed as 77, before the 14 bytes of header are pushed in front.
    CHECK_EQ(dev.hard_header(*raw, dev, ETH_P_802_3, dev.broadcast, nullptr, raw->len), int(ETH_HLEN));
    CHECK_EQ(header_at<ethernet_header>(raw->data).type.value(), 77);

    // Each limit is tried from both sides. The order matters: 68 is accepted and lowers the MTU,
    // 1501 is refused, and the closing 1500 restores the value that the next check expects.
    const struct {
        int mtu;
        int result;
    } mtus[] = {{67, -EINVAL}, {68, 0}, {1501, -EINVAL}, {1500, 0}};
    for (auto& m : mtus)
        CHECK_EQ(dev.change_mtu(dev, m.mtu), m.result);
    CHECK_EQ(dev.mtu, 1500u);
    sockaddr address{};
    // The device is open at this point, and its address cannot be changed while it runs.
    CHECK_EQ(dev.set_mac_address(dev, address), -EBUSY);
}

void receive_path(netdevice& dev)
{
    dev_add_pack(tap);
    const u8 broadcast[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const u8 group[ETH_ALEN] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const u8 other[ETH_ALEN] = {0x02, 0, 0, 0, 0, 9};
    struct {
        const u8* destination;
        packet_class expected;
    } cases[] = {{broadcast, packet_class::broadcast},
                 {group, packet_class::multicast},
                 {other, packet_class::other_host},
                 {dev.dev_addr, packet_class::host}};
    for (auto& c : cases) {
        skb_ref skb = frame_to(dev, c.destination);
        CHECK_EQ(skb->len, 46u);
        CHECK_EQ(skb->protocol.value(), 0x88b5);
        // Read before the frame is handed over, because the tap may run at any moment after
        // netif_rx.
        int before = taps_seen;
        netif_rx(move(skb));
        current->state = task_state::uninterruptible;
        schedule_timeout(1);
        CHECK_EQ(taps_seen, before + 1);
        CHECK_EQ(static_cast<int>(last_class), static_cast<int>(c.expected));
    }

    // A backlog of more than its limit refuses, and goes on refusing until it has drained.
    u32 dropped = softnet.dropped;
    int before = taps_seen;
    {
        // With soft interrupts held off nothing can drain the backlog while it fills. The queue
        // takes its limit and one more, so for a limit of 300, 305 frames would give 301 delivered
        // and 4 dropped, whatever the limit is.
        bh_guard held;
        for (u32 i = 0; i < netdev_max_backlog + 5; i++)
            netif_rx(frame_to(dev, broadcast));
    }
    current->state = task_state::uninterruptible;
    schedule_timeout(3);
    CHECK_EQ(softnet.dropped - dropped, 4u);
    CHECK_EQ(taps_seen - before, static_cast<int>(netdev_max_backlog + 1));
    CHECK(!softnet.throttle);
    dev_remove_pack(tap);
}

// Makes an interface request as a user program would. The record lies on the kernel stack, so the
// guard must be held during the call for dev_ioctl to accept its address as a user pointer.
int request(netdevice& dev, unsigned command, const u8* address)
{
    ifreq r{};
    memcpy(r.ifr_name, dev.name, IFNAMSIZ);
    r.ifr_addr.sa_family = AF_UNSPEC;
    memcpy(r.ifr_addr.sa_data, address, ETH_ALEN);
    kernel_access_guard kernel;
    return dev_ioctl(command, as_user_ptr(&r));
}

void multicast_lists(netdevice& dev)
{
    const u8 group[ETH_ALEN] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x07};
    // The filter may have been reloaded before this point, for example when the device was opened,
    // so only the growth is checked.
    int reloads = wire.filter_reloads;
    CHECK_EQ(dev_mc_add(dev, group, ETH_ALEN, false), 0);
    CHECK_EQ(dev_mc_add(dev, group, ETH_ALEN, false), 0);
    CHECK_EQ(dev.mc_count, 1);
    CHECK_EQ(dev.mc_list.first()->dmi_users, 2);
    // The second add found the address on the list and only raised its user count, which needs no
    // new filter.
    CHECK_EQ(wire.filter_reloads, reloads + 1);
    // The administrator's reference counts once.
    CHECK_EQ(request(dev, SIOCADDMULTI, group), 0);
    CHECK_EQ(request(dev, SIOCADDMULTI, group), 0);
    // The count goes 1, 2 with the driver's two adds and 3 with the administrator's first; the
    // second request changes nothing. One SIOCDELMULTI takes it back to 2, and the next finds no
    // administrator's reference to drop.
    CHECK_EQ(dev.mc_list.first()->dmi_users, 3);
    CHECK_EQ(request(dev, SIOCDELMULTI, group), 0);
    CHECK_EQ(request(dev, SIOCDELMULTI, group), -ENOENT);
    const u8 unknown[ETH_ALEN] = {0x01, 0, 0, 0, 0, 0x33};
    CHECK_EQ(request(dev, SIOCDELMULTI, unknown), -ENOENT);
    CHECK_EQ(dev_mc_delete(dev, group, ETH_ALEN, false), 0);
    CHECK_EQ(dev_mc_delete(dev, group, ETH_ALEN, false), 0);
    CHECK_EQ(dev.mc_count, 0);
    CHECK_EQ(dev_mc_delete(dev, group, ETH_ALEN, false), -ENOENT);
}

void names_and_requests(netdevice& dev)
{
    CHECK_EQ(strcmp(dev.name, "eth0"), 0);
    netdevice spare{};
    // The result is the unit number chosen: eth0 is taken, so the spare record gets 1.
    CHECK_EQ(dev_alloc_name(spare, "eth%d"), 1);
    CHECK(dev_get_by_name("eth0") == &dev);
    CHECK(__dev_get_by_index(dev.ifindex) == &dev);
    ifreq r{};
    memcpy(r.ifr_name, "eth0", 5);
    memcpy(r.ifr_newname, "eth9", 5);
    {
        rtnl_guard locked;
        kernel_access_guard kernel;
        // An interface that is up keeps its name; the lookups in later checks still rely on eth0.
        CHECK_EQ(dev_ioctl(SIOCSIFNAME, as_user_ptr(&r)), -EBUSY);
    }
    u8 none[ETH_ALEN] = {};
    CHECK_EQ(request(dev, SIOCADDMULTI, none) == 0, true);
    // Takes the address off again, since multicast_lists expects its own first address to be the
    // only one on the list.
    CHECK_EQ(request(dev, SIOCDELMULTI, none), 0);
}

// A small protocol of the driver's own, whose addresses are four bytes, resolved by asking the far end.
struct test_protocol {
    int solicits = 0;
    int errors = 0;
} asked;

void solicit(neighbour&, skbuff*)
{
    asked.solicits++;
}

void report_unreachable(neighbour&, skb_ref)
{
    asked.errors++;
}

int transmit(skb_ref skb)
{
    return dev_queue_xmit(move(skb));
}

// An entry starts with the resolving output and changes to the connected one when its address is
// known. Both final steps go through transmit to the device queue, so resolved packets show up in
// wire.
constinit const neighbour_ops test_neighbour_ops = {
    .solicit = solicit,
    .error_report = report_unreachable,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
    .hh_output = transmit,
    .queue_xmit = transmit,
};

// The key is loaded as a little-endian word, so its low five bits come from the first address
// byte. The neighbour keys used here all begin with 10 and therefore share bucket 10.
u32 hash_key(const void* key, const netdevice&)
{
    return load_unaligned<u32>(key) & 31;
}

int proxied = 0;

// proxied_request stamps its packets {7, 7} and may attach a route. Counting only a zero second
// and no route proves that pneigh_enqueue rewrote the stamp and dropped the route.
void redo_request(skb_ref skb)
{
    if (skb->stamp.tv_sec == 0 && !skb->dst)
        proxied++;
}

// Sets what a new entry needs before its first packet: without an output, n->output could not be
// called. Returning 0 accepts the entry.
int construct_entry(neighbour& n)
{
    n.ops = &test_neighbour_ops;
    n.output = test_neighbour_ops.output;
    return 0;
}

// The four bytes added to entry_size hold the key behind the record and must match key_len. Times
// are in ticks; retrans_time is short so that an unanswered address fails within one brief wait,
// and the thresholds lie far above the few entries made here.
neigh_table test_table = {
    .entry_size = sizeof(neighbour) + 4,
    .key_len = 4,
    .hash = hash_key,
    .constructor = construct_entry,
    .proxy_redo = redo_request,
    .id = "test_neigh_cache",
    .parms = {.base_reachable_time = 30 * HZ,
              .retrans_time = 10,
              .gc_staletime = 60 * HZ,
              .delay_probe_time = 5 * HZ,
              .queue_len = 3,
              .ucast_probes = 3,
              .mcast_probes = 3},
    .gc_interval = 30 * HZ,
    .gc_thresh1 = 128,
    .gc_thresh2 = 512,
    .gc_thresh3 = 1024,
};

dst_cache_ops test_routes = {.protocol = 0x88b5, .entry_size = sizeof(dst_cache_entry)};

// Addresses answered for: of one device, of any device, and leaving with their device. The keys 24, 9,
// 43 and 58 share a chain.
void proxy_records(netdevice& dev)
{
    const u8 a[4] = {10, 0, 0, 24}, b[4] = {10, 0, 0, 9}, c[4] = {10, 0, 0, 43}, d[4] = {10, 0, 0, 58};
    // The last argument chooses between looking only (false) and creating a missing record (true).
    CHECK(!pneigh_lookup(test_table, a, &dev, false));
    pneigh_record* first = pneigh_lookup(test_table, a, &dev, true);
    pneigh_record* on_lo = pneigh_lookup(test_table, b, &loopback_dev, true);
    pneigh_record* third = pneigh_lookup(test_table, c, &dev, true);
    pneigh_record* any = pneigh_lookup(test_table, d, nullptr, true);
    if (!CHECK(first && on_lo && third && any))
        return;
    // Creating a record that exists returns the same one, not a duplicate.
    CHECK(pneigh_lookup(test_table, a, &dev, true) == first);
    CHECK(!pneigh_lookup(test_table, b, &dev, false));
    CHECK(pneigh_lookup(test_table, d, &dev, false) == any);
    CHECK(pneigh_lookup(test_table, d, &loopback_dev, false) == any);
    // A lookup for any device finds the record made without one, but removal wants the very device
    // it was made with, here none. It goes only with the nullptr call at the end.
    CHECK_EQ(pneigh_remove(test_table, d, &dev), -ENOENT);

    // The device's records go with it, from the middle and the end of the chain; the others stay.
    neigh_ifdown(test_table, &dev);
    CHECK(!pneigh_lookup(test_table, a, &dev, false));
    CHECK(!pneigh_lookup(test_table, c, &dev, false));
    CHECK(pneigh_lookup(test_table, b, &loopback_dev, false) == on_lo);
    CHECK(pneigh_lookup(test_table, d, &dev, false) == any);
    CHECK_EQ(pneigh_remove(test_table, b, &loopback_dev), 0);
    CHECK_EQ(pneigh_remove(test_table, b, &loopback_dev), -ENOENT);
    CHECK_EQ(pneigh_remove(test_table, d, nullptr), 0);
    CHECK(!pneigh_lookup(test_table, d, &dev, false));
}

// Some are made with soft interrupts held off, so none may wait for memory.
skb_ref proxied_request(netdevice& dev, dst_cache_entry* dst)
{
    skb_ref skb = alloc_skb(64, MEM_ATOMIC);
    memset(skb_put(*skb, 28), 0, 28);
    skb->dev = &dev;
    // A stamp other than zero, so that redo_request can tell whether it was replaced.
    skb->stamp = {7, 7};
    if (dst) {
        // The packet owns a reference of its own to the route, which is given back when the route
        // is taken off the packet.
        ref_acquire(*dst);
        skb->dst = dst;
    }
    return skb;
}

// Requests answered for others wait a random time below the delay, without their route; the queue takes
// one more than its limit.
void delayed_proxy_answers(netdevice& dev)
{
    // A copy, so that the delays set here do not change the table's own parameters.
    neigh_parms at_once = test_table.parms;
    at_once.proxy_delay = 0;
    at_once.proxy_qlen = 64;
    dst_cache_entry* dst = dst_alloc(test_routes);
    if (!CHECK(dst))
        return;
    pneigh_enqueue(test_table, at_once, proxied_request(dev, dst));
    // The count is back at 0 as soon as the packet is queued, so the route is not held through the
    // delay and can be destroyed at once.
    CHECK_EQ(dst->refcnt.value(), 0);
    dst_destroy(*dst);
    current->state = task_state::uninterruptible;
    schedule_timeout(2);
    CHECK_EQ(proxied, 1);

    neigh_parms later = test_table.parms;
    later.proxy_delay = 80;
    later.proxy_qlen = 2;
    {
        // Keeps the proxy timer from taking packets away while the queue is counted and walked.
        bh_guard held;
        u32 before = jiffies;
        for (int i = 0; i < 5; i++)
            pneigh_enqueue(test_table, later, proxied_request(dev, nullptr));
        CHECK_EQ(test_table.proxy_queue.qlen, 3u);
        u32 elapsed = jiffies - before;
        for (skbuff* skb = skb_peek(test_table.proxy_queue); skb; skb = skb_next(*skb)) {
            CHECK_EQ(skb->stamp.tv_sec, 0);
            // The microseconds field holds the tick at which the answer is due. A packet queued 2
            // ticks after before, with the longest delay of 79, is due at before + 81, which is
            // still below 80 + 2.
            CHECK_LT(static_cast<u32>(skb->stamp.tv_usec) - before, 80u + elapsed);
        }
    }
    current->state = task_state::uninterruptible;
    // One tick more than the delay limit, so all three queued packets are due; with the earlier
    // one that makes 4.
    schedule_timeout(81);
    CHECK_EQ(proxied, 4);
    CHECK_EQ(test_table.proxy_queue.qlen, 0u);
    CHECK(!test_table.proxy_timer.pending());
}

// A device that resolves its own addresses: the header is built without a destination, and one the
// device cannot resolve leaves with only its source filled in. A device without resolution needs none.
void old_style_output(netdevice& dev)
{
    // Sends one packet through neigh_compat_output and returns the first and last destination
    // bytes joined by OR, which is 0 only if both are 0. The recorded length is 34, the 20 bytes
    // of data and the link header.
    auto send = [&](int expected_sent) {
        skb_ref skb = alloc_skb(64, MEM_KERNEL);
        skb_reserve(*skb, 16);
        skb->network_header = skb->data;
        memset(skb_put(*skb, 20), 0x33, 20);
        skb->dev = &dev;
        skb->protocol = 0x88b5;
        int sent = wire.sent;
        CHECK_EQ(neigh_compat_output(move(skb)), 0);
        CHECK_EQ(wire.sent - sent, expected_sent);
        const ethernet_header& header = header_at<ethernet_header>(wire.last_frame);
        CHECK_EQ(wire.last_length, 34u);
        CHECK_EQ(memcmp(header.source, dev.dev_addr, ETH_ALEN), 0);
        CHECK_EQ(header.type.value(), 0x88b5);
        return header.destination[0] | header.destination[5];
    };
    // The destination is not checked here, as nothing fills it in. This send leaves the "unable to
    // resolve" line that the scenario looks for in the log.
    send(1);
    dev.flags |= IFF_NOARP;
    // With IFF_NOARP set the header is complete with a destination of zeros. The flag is cleared
    // again because the neighbour checks need resolution.
    CHECK_EQ(send(1), 0);
    dev.flags &= static_cast<u16>(~IFF_NOARP);
}

// The route holds a reference to its neighbour for as long as it exists, so the entry cannot go
// away under it.
dst_cache_entry* route_through(neighbour& n, netdevice& dev)
{
    dst_cache_entry* dst = dst_alloc(test_routes);
    dev_assign(dst->dev, &dev);
    ref_acquire(n);
    dst->neighbour = &n;
    dst->output = neigh_resolve_output;
    return dst;
}

// Takes a reference to the route for the packet, given back when the packet is freed; without it
// the route's count would fall too far.
skb_ref routed_packet(netdevice& dev, dst_cache_entry& dst, u32 priority)
{
    skb_ref skb = alloc_skb(64, MEM_KERNEL);
    skb_reserve(*skb, 16);
    skb->network_header = skb->data;
    memset(skb_put(*skb, 20), 0, 20);
    skb->dev = &dev;
    skb->protocol = 0x88b5;
    skb->priority = priority;
    ref_acquire(dst);
    skb->dst = &dst;
    return skb;
}

void neighbours_and_routes(netdevice& dev)
{
    // The cache has to exist before the first dst_alloc, and the table must be set up before the
    // first neigh_create.
    test_routes.object_cache = kmem_cache_create("test_dst_cache", sizeof(dst_cache_entry), 0, {});
    neigh_table_init(test_table);
    const u8 answered[4] = {10, 0, 0, 2};
    ref<neighbour> n = neigh_create(test_table, answered, dev);
    if (!CHECK(n))
        return;
    CHECK(neigh_lookup(test_table, answered, dev) == n.get());
    dst_cache_entry* dst = route_through(*n, dev);

    // Five packets wait for the address; the three newest stay, and leave newest first.
    int sent_before = wire.sent;
    for (u32 i = 1; i <= 5; i++)
        CHECK_EQ(n->output(routed_packet(dev, *dst, i)), 0);
    CHECK_EQ(static_cast<int>(n->nud_state), static_cast<int>(nud::incomplete));
    // Only the first packet starts a request; the other four just join the queue.
    CHECK_EQ(asked.solicits, 1);
    CHECK_EQ(n->arp_queue.qlen, 3u);
    const u8 far_address[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x42};
    CHECK_EQ(neigh_update(*n, far_address, nud::reachable, true, true), 0);
    CHECK_EQ(wire.sent - sent_before, 3);
    // Packets 1 and 2 were pushed out by the limit of 3, so the priorities sent are 5, 4 and 3.
    for (int i = 0; i < 3 && sent_before + i < 64; i++)
        CHECK_EQ(wire.sent_priorities[sent_before + i], static_cast<u32>(5 - i));
    CHECK(n->output == neigh_connected_output);
    // A known address stays unless overridden.
    const u8 other_address[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x43};
    // Without the override flag a different address is refused with -1, and the entry stays
    // usable: the next packet goes straight out.
    CHECK_EQ(neigh_update(*n, other_address, nud::reachable, false, true), -1);
    CHECK_EQ(n->output(routed_packet(dev, *dst, 7)), 0);
    CHECK_EQ(wire.sent - sent_before, 4);

    // Nobody answers for this one: three probes, then its packet is reported undeliverable.
    const u8 silent[4] = {10, 0, 0, 3};
    ref<neighbour> lost = neigh_create(test_table, silent, dev);
    dst_cache_entry* lost_route = route_through(*lost, dev);
    int solicits = asked.solicits;
    CHECK_EQ(lost->output(routed_packet(dev, *lost_route, 1)), 0);
    current->state = task_state::uninterruptible;
    // Three probes 10 ticks apart are over well within these 50 ticks, with time left for the
    // entry to fail.
    schedule_timeout(5 * test_table.parms.retrans_time);
    CHECK_EQ(static_cast<int>(lost->nud_state), static_cast<int>(nud::failed));
    CHECK_EQ(asked.solicits - solicits, 3);
    CHECK_EQ(asked.errors, 1);

    // A route still in use waits on the garbage list, and goes once its last user has.
    ref_acquire(*dst);
    dst_free(*dst);
    dst_free(*lost_route);
    // The lost route's only packet was freed by report_unreachable, so that route goes at once;
    // the first still has the reference taken above.
    CHECK_EQ(test_routes.entries.value(), 1);
    ref_release(*dst);
    current->state = task_state::uninterruptible;
    schedule_timeout(120);
    CHECK_EQ(test_routes.entries.value(), 0);
    n.reset();
    lost.reset();
    neigh_ifdown(test_table, &dev);
    // Both references were given up before the device's entries were dropped, so none is left to
    // keep an entry counted.
    CHECK_EQ(test_table.entries, 0);
    proxy_records(dev);
    delayed_proxy_answers(dev);
    neigh_table_clear(test_table);
}

// Sets up the device, runs the checks in an order they depend on, and takes the device away. The
// callbacks, the queue length and the watchdog period are set before dev_open, since opening puts
// the queue and its timer to work.
void run_ethernet_checks()
{
    netdevice* dev = init_etherdev(nullptr, 0);
    if (!CHECK(dev != nullptr)) {
        // Reported on failure too, because the scenario waits for this signal and would otherwise
        // run into its time limit.
        checks_done();
        return;
    }
    const u8 address[ETH_ALEN] = {0x02, 0x4b, 0x41, 0x56, 0x00, 0x01};
    memcpy(dev->dev_addr, address, ETH_ALEN);
    dev->hard_start_xmit = stalled_transmit;
    dev->tx_timeout = timed_out;
    dev->set_multicast_list = reload_filter;
    dev->get_stats = stats_of;
    dev->watchdog_timeo = 20;
    // Small enough that eight packets overfill a band. It must not be 0, which would leave the
    // device without a queue.
    dev->tx_queue_len = 4;
    {
        rtnl_guard locked;
        CHECK_EQ(dev_open(*dev), 0);
    }
    names_and_requests(*dev);
    framing_edges(*dev);
    bands_limits_and_watchdog(*dev);
    receive_path(*dev);
    multicast_lists(*dev);
    old_style_output(*dev);
    neighbours_and_routes(*dev);
    {
        rtnl_guard locked;
        CHECK_EQ(unregister_netdevice(*dev), 0);
    }
    CHECK(!dev_get("eth0"));
    checks_done();
}
INITCALL(run_ethernet_checks);

} // namespace
