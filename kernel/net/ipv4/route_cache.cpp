// The routing cache: every resolved route by destination, source, type of service and device.
//
// Lookups hash once and walk one chain without a lock. Chains change with soft interrupts held off, and
// counts with interrupts off. Entries leave by expiry, collection, negative advice or a flush, and are
// then retired: freed at once when nobody holds them, otherwise once the last holder lets go.
#include "route_resolution.h"

#include <kavro/chardev/random.h>
#include <kavro/memory/page.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/net/ipv4/arp.h>
#include <kavro/net/ipv4/fib.h>
#include <kavro/net/ipv4/in_device.h>
#include <kavro/net/ipv4/inet_peer.h>
#include <kavro/proc/proc_entry.h>

namespace {

// Answers route lookups from a hash table and keeps that table within bounds. A hit in
// ip_route_input or ip_route_output gives a counted entry straight from a chain; a miss goes to
// the resolvers, which build an entry and pass it to rt_cache_insert. A periodic timer and
// rt_cache_gc both trim chains through expire_chain, each with a rover that resumes where the last
// pass stopped. rt_cache_setup has to run first, because the table, its mask and the collection
// thresholds come from it.
struct rt_cache_tunables {
    int flush_delay_min = 2 * HZ;
    int flush_delay_max = 10 * HZ;
    // Idle time after which an ordinary unused entry may go; it is also the ceiling of
    // gc_age_limit.
    int entry_idle_limit = 300 * HZ;
    int expire_period = 60 * HZ;
    int gc_min_gap = 5 * HZ;
    // Average chain length above which collection turns aggressive: with 1024 buckets the line
    // lies at 8192 entries.
    int chain_slack = 8;
};

rt_cache_tunables tunables;

struct rt_cache_bucket {
    rt_cache_entry* chain;
    u32 lock; // never taken
};

rt_cache_bucket* rt_cache_buckets = nullptr;
u32 rt_cache_mask = 0;
unsigned rt_cache_log = 0;
int rt_cache_max_entries = 0;

// Latest time at which a postponed flush may still run; 0 means that none is pending.
u32 rt_flush_deadline = 0;
kernel_timer rt_flush_timer;
kernel_timer rt_expire_timer;
u32 rt_expire_rover = 0;

// Age limit of collection, kept between calls: halved while passes free too little, raised again
// once a goal is met.
int gc_age_limit = 300 * HZ;
u32 gc_rover = 0;
// The entry count that collection currently tolerates; it moves with the load.
int gc_equilibrium = 0;
u32 gc_last = 0;

u32 ip_ident_fallback_value = 0;

rt_cache_entry* next_of(rt_cache_entry& entry)
{
    return static_cast<rt_cache_entry*>(entry.next);
}

bool in_soft_interrupt()
{
    return bh_disable_count != 0;
}

void rt_retire(rt_cache_entry& entry)
{
    dst_free(entry);
}

// For an entry that never entered a chain: the creator's reference goes first, so that dst_free
// finds no holder left.
void rt_drop(rt_cache_entry& entry)
{
    ref_release(entry);
    dst_free(entry);
}

// Received broadcast and multicast routes lose the protection of the first age limit, but only
// while another entry follows them in the chain and lookups have to step over them.
bool is_cheap(rt_cache_entry& entry)
{
    return entry.rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST) && entry.key.iif && entry.next;
}

// Redirects and path MTU reports leave state that a new resolution could not rebuild from the
// tables, so such entries get the longer limit.
bool is_valuable(rt_cache_entry& entry)
{
    return entry.rt_flags & (RTCF_REDIRECTED | RTCF_VALVE) || entry.expires;
}

// An entry in use stays and an expired one goes. Between these, `tmo1` protects ordinary entries
// and `tmo2` valuable ones: with limits of 75 and 300 seconds, an entry idle for 100 seconds goes
// if it is plain and stays if it was redirected.
bool rt_may_expire(rt_cache_entry& entry, int tmo1, int tmo2)
{
    if (entry.refcnt)
        return false;
    // The signed difference keeps the comparison right when jiffies wraps around.
    if (entry.expires && s32(jiffies - entry.expires) >= 0)
        return true;
    int age = jiffies - entry.lastuse;
    if (age <= tmo1 && !is_cheap(entry))
        return false;
    if (age <= tmo2 && is_valuable(entry))
        return false;
    return true;
}

void rt_cache_flush()
{
    rt_flush_deadline = 0;
    for (u32 i = rt_cache_mask + 1; i-- > 0;) {
        rt_cache_entry* chain;
        {
            bh_guard soft;
            // The whole chain is cut off in one step, so soft interrupts are held off only for the
            // exchange and not while the entries are retired.
            chain = exchange(rt_cache_buckets[i].chain, nullptr);
        }
        while (rt_cache_entry* entry = chain) {
            chain = next_of(*entry);
            rt_retire(*entry);
        }
    }
}

// Walks one chain, freeing what `goes` tells, with an age limit halved at each kept entry.
template <typename Goes>
int expire_chain(u32 bucket, int tmo, Goes goes)
{
    int removed = 0;
    bh_guard soft;
    // `place` points at the link that leads to the current entry, so the head and the middle of a
    // chain are unlinked alike.
    dst_cache_entry** place = reinterpret_cast<dst_cache_entry**>(&rt_cache_buckets[bucket].chain);
    while (dst_cache_entry* entry = *place) {
        auto& route = route_of(*entry);
        if (goes(route, tmo)) {
            *place = entry->next;
            rt_retire(route);
            removed++;
        } else {
            // With a limit of 300 seconds, the entries behind the first kept one face 150, then
            // 75, so long chains are cut harder towards their tail.
            tmo >>= 1;
            place = &entry->next;
        }
    }
    return removed;
}

void rt_cache_flush_timer(kernel_timer&)
{
    rt_cache_flush();
}

void rt_cache_expire_timer(kernel_timer&)
{
    u32 started = jiffies;
    // Each step pays for one bucket. With 1024 buckets, a period of 60 seconds and a limit of 300,
    // that is 205 buckets a run, so about five runs cover the table.
    for (int t = tunables.expire_period << rt_cache_log; t >= 0; t -= tunables.entry_idle_limit) {
        rt_expire_rover = (rt_expire_rover + 1) & rt_cache_mask;
        expire_chain(rt_expire_rover, tunables.entry_idle_limit, [](rt_cache_entry& entry, int tmo) {
            // An entry with an expiry is judged by that alone, even while it is held; rt_retire
            // then leaves the freeing to the last holder.
            if (entry.expires)
                return s32(jiffies - entry.expires) >= 0;
            return rt_may_expire(entry, tmo, tunables.entry_idle_limit);
        });
        // A run ends as soon as the clock ticks, which bounds the time spent in the timer; the
        // rover remembers the place.
        if (jiffies != started)
            break;
    }
    mod_timer(rt_expire_timer, jiffies + tunables.expire_period);
}

// Gives 0 when there is room for a new entry and 1 when the cache stays full. It sets a goal of
// entries to free, then sweeps buckets with a falling age limit until the goal is met, the count
// is below the maximum after a full sweep, or time runs out.
int rt_cache_gc()
{
    int entries = rt_dst_ops.entries;
    int buckets = rt_cache_mask + 1;
    // Calls that come too soon do nothing, unless the cache has reached its maximum.
    if (s32(jiffies - gc_last) < tunables.gc_min_gap && entries < rt_cache_max_entries)
        return 0;

    int goal = entries - (tunables.chain_slack << rt_cache_log);
    // Below the slack line the cache may grow towards a balance. With 1024 buckets, 3000 entries
    // and an equilibrium of 1024, the excess is 1976; the equilibrium rises by 988 to 2012, and
    // 988 entries are to go.
    if (goal <= 0) {
        gc_equilibrium = max<int>(gc_equilibrium, rt_dst_ops.gc_thresh);
        goal = entries - gc_equilibrium;
        if (goal > 0) {
            gc_equilibrium += min(goal / 2, buckets);
            goal = entries - gc_equilibrium;
        }
    } else {
        // Above the line at least one entry per bucket is asked for: 9000 entries exceed 8192 by
        // 808, half of that is 404, so the goal becomes 1024 and the equilibrium 7976.
        goal = max(goal / 2, buckets);
        gc_equilibrium = entries - goal;
    }
    if (s32(jiffies - gc_last) >= tunables.gc_min_gap)
        gc_last = jiffies;

    auto finish = [] {
        gc_age_limit += tunables.gc_min_gap;
        if (gc_age_limit > tunables.entry_idle_limit || rt_dst_ops.entries < int(rt_dst_ops.gc_thresh))
            gc_age_limit = tunables.entry_idle_limit;
        return 0;
    };
    if (goal <= 0) {
        // The goal is zero or negative here, so this lowers the equilibrium to the present number
        // of entries.
        gc_equilibrium += goal;
        return finish();
    }

    u32 started = jiffies;
    do {
        for (int i = 0; i < buckets && goal > 0; i++) {
            gc_rover = (gc_rover + 1) & rt_cache_mask;
            goal -= expire_chain(gc_rover, gc_age_limit, [](rt_cache_entry& entry, int tmo) {
                return rt_may_expire(entry, tmo, gc_age_limit);
            });
        }
        if (goal <= 0)
            return finish();
        if (gc_age_limit == 0)
            break;
        gc_age_limit >>= 1;
        // The goal was missed, but there is room; the halved age limit stays for the next call.
        if (rt_dst_ops.entries < rt_cache_max_entries)
            return 0;
    } while (!in_soft_interrupt() && jiffies == started);

    if (rt_dst_ops.entries < rt_cache_max_entries)
        return 0;
    if (net_ratelimit())
        printk("dst cache overflow\n");
    return 1;
}

// A route that a holder asks to have checked is given up: the reference passed in falls with the
// parameter, and null makes the holder resolve again.
ref<dst_cache_entry> rt_dst_check(ref<dst_cache_entry>, u32)
{
    return nullptr;
}

int rt_dst_reroute(skbuff&)
{
    return 0;
}

void rt_dst_destroy(dst_cache_entry& entry)
{
    auto& route = route_of(entry);
    bh_guard soft;
    if (inet_peer* peer = exchange(route.peer, nullptr))
        inet_peer_release(*peer);
}

// The bucket of an output entry. The fields have to be mixed just as add_output_route mixes them,
// or rt_cache_remove would search the wrong chain.
u32 hash_of_key(const route_key& key)
{
    return rt_cache_hash(key.dst, key.src ^ u32(key.oif << 5), key.tos);
}

// Takes the caller's reference and gives it back only if the route is still worth using; a
// redirected or expiring route is removed, so that the next lookup resolves afresh.
ref<dst_cache_entry> rt_negative_advice(ref<dst_cache_entry> entry)
{
    auto& route = route_of(*entry);
    if (route.obsolete)
        return nullptr;
    if (route.rt_flags & RTCF_REDIRECTED || route.expires) {
        // detach hands the reference over to rt_cache_remove, which drops it; otherwise it would
        // be dropped twice.
        rt_cache_remove(hash_of_key(route.key), route_of(*entry.detach()));
        return nullptr;
    }
    return entry;
}

void touch(rt_cache_entry& entry)
{
    entry.lastuse = jiffies;
    ref_acquire(entry);
    entry.use++;
}

void rt_cache_proc_read(proc_text& text)
{
    text.print_padded(
        127, "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\t"
             "TOS\tHHRef\tHHUptod\tSpecDst");
    // The guard is taken anew for each bucket, so soft interrupts can run between chains, and the
    // walk stops once the text is full.
    for (u32 i = rt_cache_mask + 1; i-- > 0 && !text.full();) {
        bh_guard soft;
        for (rt_cache_entry* entry = rt_cache_buckets[i].chain; entry; entry = next_of(*entry)) {
            hh_entry* hh = entry->hh;
            text.print_padded(127, "%s\t%08X\t%08X\t%8X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u\t%02X\t%d\t%1d\t%08X",
                              entry->dev ? entry->dev->name : "*", entry->rt_dst.raw(),
                              entry->rt_gateway.raw(), entry->rt_flags, int(entry->refcnt),
                              unsigned(entry->use), 0, entry->rt_src.raw(),
                              int(entry->advmss + advmss_header_room), entry->window,
                              (entry->rtt >> 3) + entry->rttvar, entry->key.tos, hh ? int(hh->refcnt) : -1,
                              hh && hh->output == dev_queue_xmit, entry->rt_spec_dst.raw());
        }
    }
}

} // namespace

const s8 ip_tos_to_priority[16] = {0, 1, 0, 1, 2, 1, 2, 1, 6, 1, 6, 1, 4, 1, 4, 1};

// gc_thresh and the object cache are filled in by rt_cache_setup, since they depend on the table
// size and on an allocation.
dst_cache_ops rt_dst_ops = {
    .family = AF_INET,
    .protocol = be16(ETH_P_IP),
    .gc = rt_cache_gc,
    .check = rt_dst_check,
    .negative_advice = rt_negative_advice,
    .reroute = rt_dst_reroute,
    .destroy = rt_dst_destroy,
    .link_failure = rt_link_failure,
    .entry_size = sizeof(rt_cache_entry),
};

u32 rt_cache_hash(ip_address daddr, ip_address saddr, u8 tos)
{
    u32 d = daddr.raw();
    // Swaps the two halves of each byte, so 0x12345678 becomes 0x21436587; the shifts below then
    // fold all four bytes into the lowest one, which the mask keeps.
    u32 h = ((d & 0xf0f0f0f0) >> 4) | ((d & 0x0f0f0f0f) << 4);
    h ^= saddr.raw() ^ tos;
    h ^= h >> 16;
    return (h ^ (h >> 8)) & rt_cache_mask;
}

int ip_route_input(skbuff& skb, ip_address daddr, ip_address saddr, u8 tos, netdevice& dev)
{
    tos &= IPTOS_TOS_MASK;
    int iif = dev.ifindex;
    u32 hash = rt_cache_hash(daddr, saddr ^ u32(iif << 5), tos);
    for (rt_cache_entry* entry = rt_cache_buckets[hash].chain; entry; entry = next_of(*entry)) {
        const route_key& key = entry->key;
        // An input key has the receiving device in iif and 0 in oif, which keeps it apart from
        // output entries in the same chain.
        if (key.dst == daddr && key.src == saddr && key.iif == iif && key.oif == 0 && key.tos == tos) {
            touch(*entry);
            // The reference that touch took passes to the packet.
            skb_set_dst(skb, adopt_ref<dst_cache_entry>(entry));
            return 0;
        }
    }
    if (is_multicast(daddr)) {
        ref<in_device> in_dev = in_dev_get(dev);
        if (in_dev && ip_mc_is_member(*in_dev, daddr))
            return ip_route_input_multicast(skb, daddr, saddr, tos, dev, true);
        // Multicast for a group not joined on this device is refused without caching anything.
        return -EINVAL;
    }
    return ip_route_input_slow(skb, daddr, saddr, tos, dev);
}

int ip_route_output(rt_cache_entry*& route, ip_address daddr, ip_address saddr, u8 tos, int oif)
{
    u32 hash = rt_cache_hash(daddr, saddr ^ u32(oif << 5), tos);
    for (rt_cache_entry* entry = rt_cache_buckets[hash].chain; entry; entry = next_of(*entry)) {
        const route_key& key = entry->key;
        if (key.dst == daddr && key.src == saddr && key.iif == 0 && key.oif == oif &&
            ((key.tos ^ tos) & route_tos_mask) == 0) {
            bh_guard soft;
            touch(*entry);
            route = entry;
            return 0;
        }
    }
    return ip_route_output_resolve(route, daddr, saddr, tos, oif);
}

// Takes over the creator's reference whatever happens. On success `route` is a counted entry,
// either the new one or an older one with the same key; on failure the new entry is dropped and
// `route` is left alone.
int rt_cache_insert(u32 hash, rt_cache_entry& entry, rt_cache_entry*& route)
{
    // One retry after a forced collection, and none in soft interrupt context.
    int attempts = in_soft_interrupt() ? 0 : 1;
    for (;;) {
        {
            bh_guard soft;
            rt_cache_entry** place = &rt_cache_buckets[hash].chain;
            for (; *place; place = reinterpret_cast<rt_cache_entry**>(&(*place)->next)) {
                rt_cache_entry& old = **place;
                if (old.key != entry.key)
                    continue;
                *place = next_of(old);
                // The entry found moves to the head of its chain, where the next lookup meets it
                // first.
                old.next = exchange(rt_cache_buckets[hash].chain, &old);
                touch(old);
                rt_drop(entry);
                route = &old;
                return 0;
            }
        }
        // Received packets that are not forwarded need no next hop; every other route must have
        // its neighbour before it becomes visible in the chain.
        if ((entry.rt_type != RTN_UNICAST && entry.key.iif) || arp_neighbour_attach(entry))
            break;
        if (attempts-- > 0) {
            rt_cache_tunables saved = tunables;
            // Cached routes hold neighbours, so a nearly unconditional collection can free some.
            // The tunables are restored at once, and the chain is searched again.
            tunables.chain_slack = 1;
            tunables.gc_min_gap = 0;
            rt_cache_gc();
            tunables = saved;
            continue;
        }
        if (net_ratelimit()) {
            if (netif_is_up(*entry.dev) && entry.dev->ip_ptr)
                printk("Neighbour table overflow.\n");
            else
                printk("Device %s is down.\n", entry.dev->name);
        }
        rt_drop(entry);
        return -ENOBUFS;
    }
    bh_guard soft;
    entry.next = exchange(rt_cache_buckets[hash].chain, &entry);
    route = &entry;
    return 0;
}

// If the entry has already left the chain, only the caller's reference is dropped, since whoever
// unlinked it has retired it.
void rt_cache_remove(u32 hash, rt_cache_entry& entry)
{
    bh_guard soft;
    ref_release(entry);
    for (dst_cache_entry** place = reinterpret_cast<dst_cache_entry**>(&rt_cache_buckets[hash].chain); *place;
         place = &(*place)->next) {
        if (*place == &entry) {
            *place = entry.next;
            rt_retire(entry);
            return;
        }
    }
}

// A negative delay means the default, and 0 flushes now. Repeated requests push the timer back,
// but never past the deadline set by the first one.
void rt_cache_schedule_flush(int delay)
{
    // Sampled before the guard, which itself holds soft interrupts off.
    bool user = !in_soft_interrupt();
    if (delay < 0)
        delay = tunables.flush_delay_min;
    bh_guard soft;
    if (del_timer(rt_flush_timer) && delay > 0 && rt_flush_deadline) {
        int tmo = rt_flush_deadline - jiffies;
        // With delays of 2 and 10 seconds, a request from a process flushes at once when less than
        // 8 seconds remain, that is, when the first request is over 2 seconds old.
        if (user && tmo < tunables.flush_delay_max - tunables.flush_delay_min)
            tmo = 0;
        delay = min(delay, tmo);
    }
    if (delay <= 0) {
        rt_cache_flush();
        return;
    }
    if (!rt_flush_deadline)
        rt_flush_deadline = jiffies + tunables.flush_delay_max;
    mod_timer(rt_flush_timer, jiffies + delay);
}

rt_cache_entry* rt_cache_find_output(u32 hash, ip_address daddr, ip_address saddr, u8 tos, int oif)
{
    for (rt_cache_entry* entry = rt_cache_buckets[hash].chain; entry; entry = next_of(*entry)) {
        const route_key& key = entry->key;
        if (key.dst == daddr && key.src == saddr && key.tos == tos && key.oif == oif && key.iif == 0)
            return entry;
    }
    return nullptr;
}

void rt_cache_walk_chain(u32 hash, void (*visit)(rt_cache_entry& entry, void* data), void* data)
{
    bh_guard soft;
    for (rt_cache_entry* entry = rt_cache_buckets[hash].chain; entry; entry = next_of(*entry))
        visit(*entry, data);
}

void rt_bind_peer(rt_cache_entry& route, bool create)
{
    inet_peer* peer = inet_peer_find(route.rt_dst, create);
    if (!peer)
        return;
    // The lookup ran outside the guard, so another path may have set the peer meanwhile; the later
    // one gives its reference back.
    bh_guard soft;
    if (!route.peer)
        route.peer = peer;
    else
        inet_peer_release(*peer);
}

// Takes the identifier from a counter kept per destination, creating the peer on first use.
// Without a peer, a shared value is stirred with the destination at each call, and its low 16 bits
// are used.
void __ip_select_ident(ipv4_header& header, rt_cache_entry& route)
{
    if (!route.peer)
        rt_bind_peer(route, true);
    bh_guard soft;
    if (inet_peer* peer = route.peer) {
        header.id = peer->ip_id_count++;
        return;
    }
    ip_ident_fallback_value = secure_ip_ident(ip_ident_fallback_value ^ u32(header.daddr));
    header.id = ip_ident_fallback_value & 0xffff;
}

void rt_cache_setup()
{
    constinit static object_cache<rt_cache_entry> rt_cache_objects;
    if (!rt_cache_objects.create("ip_dst_cache"))
        panic("IP: failed to allocate ip_dst_cache\n");
    rt_dst_ops.object_cache = rt_cache_objects.raw();

    // One page of table for every 16384 pages of memory: 65536 pages want 4, which gives order 2.
    u32 wanted = num_physpages >> 14;
    unsigned order = 0;
    while (wanted > 1 && (1u << order) < wanted)
        order++;
    void* table = nullptr;
    // Each failure halves the request; only a failure at a single page is fatal.
    for (;; order--) {
        table = get_free_pages(MEM_ATOMIC, order);
        if (table || order == 0)
            break;
    }
    if (!table)
        panic("Failed to allocate IP route cache hash table\n");
    u32 buckets = (PAGE_SIZE << order) / sizeof(rt_cache_bucket);
    // Clears the lowest set bit until one is left, so 1536 becomes 1024. The mask works only with
    // a power of two.
    while (buckets & (buckets - 1))
        buckets &= buckets - 1;
    printk("IP: routing cache hash table of %u buckets, %uKbytes\n", buckets,
           unsigned(buckets * sizeof(rt_cache_bucket) / 1024));
    rt_cache_buckets = static_cast<rt_cache_bucket*>(table);
    for (rt_cache_log = 0; (1u << rt_cache_log) != buckets; rt_cache_log++)
        ;
    rt_cache_mask = buckets - 1;
    memset(rt_cache_buckets, 0, buckets * sizeof(rt_cache_bucket));
    // Collection aims at one entry per bucket, and the hard limit is sixteen.
    rt_dst_ops.gc_thresh = buckets;
    rt_cache_max_entries = 16 * buckets;

    devinet_setup();
    fib_setup();

    timer_init<rt_cache_flush_timer>(rt_flush_timer, rt_flush_timer);
    timer_init<rt_cache_expire_timer>(rt_expire_timer, rt_expire_timer);
    // The first run comes between one and two periods from now.
    rt_expire_timer.expires = jiffies + net_random() % tunables.expire_period + tunables.expire_period;
    add_timer(rt_expire_timer);

    create_proc_info_entry("rt_cache", 0, proc_net, proc_info<rt_cache_proc_read>);
}
