// Neighbour tables: link addresses of the hosts on a link, the state machine that resolves and confirms
// them, the packets that wait meanwhile, ready-made headers, and the proxy records.
//
// Entries change in soft interrupts or with them held off. The table, every route through an entry and
// a pending state timer each hold one reference.

#include <kavro/memory/slab.h>
#include <kavro/net/neighbour.h>

namespace {

constexpr u32 flush_interval = 5 * HZ;
constexpr u32 rerandomise_interval = 300 * HZ;

constinit neigh_table* neigh_table_list = nullptr;

bool in_timer(const neighbour& n)
{
    return nud_in_timer.has(n.nud_state);
}

bool is_valid(nud state)
{
    return nud_valid.has(state);
}

bool is_connected(nud state)
{
    return nud_connected.has(state);
}

neighbour_chain& chain_for(neigh_table& tbl, const void* key, const netdevice& dev)
{
    return tbl.hash_buckets[tbl.hash(key, dev) & 31];
}

void neigh_entry_timer(void* data);

bool neigh_stop_timer(neighbour& n)
{
    if (in_timer(n) && del_timer(n.timer)) {
        ref_release(n);
        return true;
    }
    return false;
}

void start_timer(neighbour& n, u32 ticks)
{
    ref_acquire(n);
    mod_timer(n.timer, jiffies + ticks);
}

void neigh_set_connected(neighbour& n)
{
    n.output = n.ops->connected_output;
    for (hh_entry& hh : n.hh)
        hh.output = n.ops->hh_output;
}

void neigh_set_unconnected(neighbour& n)
{
    n.output = n.ops->output;
    for (hh_entry& hh : n.hh)
        hh.output = n.ops->output;
}

void unlink_and_forget(neighbour& n)
{
    n.dead = true;
    ref_release(n);
}

bool neigh_shrink_table(neigh_table& tbl)
{
    bool freed = false;
    for (neighbour_chain& chain : tbl.hash_buckets) {
        bh_guard held;
        for (neighbour* n = chain.first(); n;) {
            neighbour* next = n->next;
            bool idle = n->refcnt == 1 && n->nud_state != nud::permanent &&
                        (n->nud_state != nud::incomplete || jiffies - n->used > n->parms->retrans_time);
            if (idle) {
                chain.remove(*n);
                unlink_and_forget(*n);
                freed = true;
            }
            n = next;
        }
    }
    tbl.last_flush = jiffies;
    return freed;
}

neighbour* neigh_alloc_entry(neigh_table& tbl)
{
    if (tbl.entries > tbl.gc_thresh3 ||
        (tbl.entries > tbl.gc_thresh2 && jiffies - tbl.last_flush > flush_interval))
        if (!neigh_shrink_table(tbl) && tbl.entries > tbl.gc_thresh3)
            return nullptr;
    void* memory = kmem_cache_alloc(tbl.object_cache, MEM_ATOMIC);
    if (!memory)
        return nullptr;
    memset(memory, 0, tbl.entry_size);
    neighbour* n = construct<neighbour>(memory);
    n->parms = &tbl.parms;
    n->timer = {.function = neigh_entry_timer, .data = n};
    n->used = n->updated = jiffies;
    n->tbl = &tbl;
    tbl.entries++;
    return n;
}

void neigh_refresh_state(neighbour& n)
{
    if (n.nud_state == nud::noarp || n.nud_state == nud::permanent)
        return;
    u32 age = jiffies - n.confirmed;
    if (n.nud_state == nud::reachable) {
        if (age > n.parms->reachable_time) {
            n.nud_state = nud::stale;
            neigh_set_unconnected(n);
        }
    } else if (is_valid(n.nud_state) && age < n.parms->reachable_time) {
        neigh_stop_timer(n);
        n.nud_state = nud::reachable;
        neigh_set_connected(n);
    }
}

void fail_queued(neighbour& n)
{
    while (n.nud_state == nud::failed) {
        skb_ref skb = skb_dequeue(n.arp_queue);
        if (!skb)
            break;
        n.ops->error_report(n, move(skb));
    }
    skb_queue_purge(n.arp_queue);
}

void neigh_entry_timer(void* data)
{
    neighbour& n = *static_cast<neighbour*>(data);
    if (!in_timer(n)) {
        printk("neigh: timer & !nud_in_timer\n");
    } else if (is_valid(n.nud_state) && jiffies - n.confirmed < n.parms->reachable_time) {
        n.nud_state = nud::reachable;
        neigh_set_connected(n);
    } else {
        if (n.nud_state == nud::delay) {
            n.nud_state = nud::probe;
            n.probes = 0;
        }
        if (n.probes >= n.parms->ucast_probes + n.parms->app_probes + n.parms->mcast_probes) {
            n.nud_state = nud::failed;
            fail_queued(n);
        } else {
            mod_timer(n.timer, jiffies + n.parms->retrans_time);
            n.ops->solicit(n, skb_peek(n.arp_queue));
            n.probes++;
            return;
        }
    }
    ref_release(n);
}

void neigh_table_gc_timer(void* data)
{
    neigh_table& tbl = *static_cast<neigh_table*>(data);
    if (jiffies - tbl.last_rand > rerandomise_interval) {
        tbl.last_rand = jiffies;
        for (neigh_parms* p = &tbl.parms; p; p = p->next)
            p->reachable_time = neigh_rand_reach_time(p->base_reachable_time);
    }
    for (neighbour_chain& chain : tbl.hash_buckets) {
        for (neighbour* n = chain.first(); n;) {
            neighbour* next = n->next;
            if (n->nud_state != nud::permanent && !in_timer(*n)) {
                if (static_cast<int>(n->used - n->confirmed) < 0)
                    n->used = n->confirmed;
                if (n->refcnt == 1 &&
                    (n->nud_state == nud::failed || jiffies - n->used > n->parms->gc_staletime)) {
                    chain.remove(*n);
                    unlink_and_forget(*n);
                } else if (n->nud_state == nud::reachable &&
                           jiffies - n->confirmed > n->parms->reachable_time) {
                    n->nud_state = nud::stale;
                    neigh_set_unconnected(*n);
                }
            }
            n = next;
        }
    }
    mod_timer(tbl.gc_timer, jiffies + tbl.gc_interval);
}

void pneigh_proxy_timer(void* data)
{
    neigh_table& tbl = *static_cast<neigh_table*>(data);
    long soonest = 0;
    for (skbuff* skb = skb_peek(tbl.proxy_queue); skb;) {
        skbuff* next = skb_next(*skb);
        long wait = static_cast<long>(skb->stamp.tv_usec - jiffies);
        if (wait <= 0) {
            skb_ref due = skb_unlink(*skb);
            if (tbl.proxy_redo)
                tbl.proxy_redo(move(due));
        } else if (!soonest || wait < soonest) {
            soonest = wait;
        }
        skb = next;
    }
    del_timer(tbl.proxy_timer);
    if (soonest)
        mod_timer(tbl.proxy_timer, jiffies + static_cast<u32>(soonest));
}

// Removes the device's proxy records, or all of them when no device is given. Soft interrupts are held off.
void pneigh_flush_device(neigh_table& tbl, const netdevice* dev)
{
    for (pneigh_chain& chain : tbl.phash_buckets) {
        for (pneigh_record* p = chain.first(); p;) {
            pneigh_record* next = p->next;
            if (!dev || p->dev == dev) {
                chain.remove(*p);
                if (tbl.pdestructor)
                    tbl.pdestructor(*p);
                kfree(p);
            }
            p = next;
        }
    }
}

void send_through_neighbour(neighbour& n, skb_ref skb)
{
    neighbour* target = skb->dst && skb->dst->neighbour ? skb->dst->neighbour : &n;
    bh_enable();
    target->output(move(skb));
    bh_disable();
}

void start_at_network_header(skbuff& skb)
{
    if (skb.network_header && skb.network_header >= skb.data)
        skb_pull(skb, skb.network_header - skb.data);
    else if (skb.network_header)
        skb_start_at(skb, skb.network_header);
}

void neigh_hh_attach(neighbour& n, dst_cache_entry& dst, be16 protocol)
{
    hh_entry* hh = n.hh.find([&](const hh_entry& each) { return each.type == protocol; });
    if (!hh) {
        hh = kmalloc_object<hh_entry>(MEM_ATOMIC);
        if (!hh)
            return;
        hh->type = protocol;
        if (n.dev->hard_header_cache(n, *hh) < 0) {
            kfree(hh);
            return;
        }
        ++hh->refcnt;
        n.hh.push_front(*hh);
        hh->output = is_connected(n.nud_state) ? n.ops->hh_output : n.ops->output;
    }
    ++hh->refcnt;
    dst.hh = hh;
}

int build_and_queue(neighbour& n, skb_ref skb)
{
    netdevice& dev = *skb->dev;
    int built;
    {
        bh_guard held;
        built = dev.hard_header(*skb, dev, skb->protocol.value(), n.ha, nullptr, skb->len);
    }
    if (built < 0)
        return -EINVAL;
    return n.ops->queue_xmit(move(skb));
}

} // namespace

void ref_release(hh_entry& hh)
{
    if (--hh.refcnt == 0)
        kfree(&hh);
}

int neigh_discard_output(skb_ref)
{
    return -ENETDOWN;
}

u32 neigh_rand_reach_time(u32 base)
{
    return base ? (net_random() % base) + (base >> 1) : 0;
}

ref<neighbour> neigh_lookup(neigh_table& tbl, const void* key, netdevice& dev)
{
    bh_guard held;
    for (neighbour& n : chain_for(tbl, key, dev))
        if (n.dev == &dev && memcmp(n.primary_key(), key, tbl.key_len) == 0)
            return share_ref(&n);
    return nullptr;
}

ref<neighbour> neigh_create(neigh_table& tbl, const void* key, netdevice& dev)
{
    neighbour* fresh = neigh_alloc_entry(tbl);
    if (!fresh)
        return nullptr;
    ref<neighbour> n = adopt_ref(fresh);
    memcpy(n->primary_key(), key, tbl.key_len);
    dev_assign(n->dev, &dev);
    if (tbl.constructor && tbl.constructor(*n) < 0)
        return nullptr;
    if (n->parms->neigh_setup && n->parms->neigh_setup(*n) < 0)
        return nullptr;
    n->confirmed = jiffies - 2 * n->parms->base_reachable_time;
    bh_guard held;
    neighbour_chain& chain = chain_for(tbl, key, dev);
    for (neighbour& other : chain)
        if (other.dev == &dev && memcmp(other.primary_key(), key, tbl.key_len) == 0)
            return share_ref(&other);
    chain.push_front(*n);
    n->dead = false;
    ref_acquire(*n);
    return n;
}

ref<neighbour> neigh_find_or_create(neigh_table& tbl, const void* key, netdevice& dev)
{
    if (ref<neighbour> found = neigh_lookup(tbl, key, dev))
        return found;
    return neigh_create(tbl, key, dev);
}

void neigh_destroy(neighbour& n)
{
    if (!n.dead) {
        printk("Destroying alive neighbour %p from %08lx\n", &n,
               reinterpret_cast<unsigned long>(__builtin_return_address(0)));
        return;
    }
    if (del_timer(n.timer))
        printk("Impossible event.\n");
    while (hh_entry* hh = n.hh.pop_front()) {
        {
            bh_guard held;
            hh->output = neigh_discard_output;
        }
        ref_release(*hh);
    }
    if (n.ops && n.ops->destructor)
        n.ops->destructor(n);
    skb_queue_purge(n.arp_queue);
    if (netdevice* dev = exchange(n.dev, nullptr))
        dev_put(*dev);
    neigh_table& tbl = *n.tbl;
    tbl.entries--;
    n.~neighbour();
    kmem_cache_free(tbl.object_cache, &n);
}

int __neigh_event_send(neighbour& n, skb_ref& skb)
{
    bh_guard held;
    if ((nud_connected | nud::delay | nud::probe).has(n.nud_state))
        return 0;
    if (n.nud_state != nud::stale && n.nud_state != nud::incomplete) {
        if (n.parms->mcast_probes + n.parms->app_probes) {
            n.probes = n.parms->ucast_probes;
            n.nud_state = nud::incomplete;
            start_timer(n, n.parms->retrans_time);
            bh_enable();
            n.ops->solicit(n, skb.get());
            bh_disable();
            n.probes++;
        } else {
            n.nud_state = nud::failed;
            skb.reset();
            return 1;
        }
    }
    if (n.nud_state == nud::incomplete) {
        if (skb) {
            // The newest wait; the oldest makes room.
            if (n.arp_queue.qlen >= n.parms->queue_len)
                if (skbuff* oldest = skb_peek_tail(n.arp_queue))
                    skb_ref dropped = __skb_unlink(*oldest);
            __skb_queue_head(n.arp_queue, move(skb));
        }
        return 1;
    }
    if (n.nud_state == nud::stale) {
        n.nud_state = nud::delay;
        start_timer(n, n.parms->delay_probe_time);
    }
    return 0;
}

int neigh_update(neighbour& n, const u8* lladdr, nud state, bool override, bool from_protocol)
{
    bh_guard held;
    nud old = n.nud_state;
    if (from_protocol && (old == nud::noarp || old == nud::permanent))
        return -1;
    if (!is_valid(state)) {
        neigh_stop_timer(n);
        if (is_connected(old))
            neigh_set_unconnected(n);
        n.nud_state = state;
        return 0;
    }
    netdevice& dev = *n.dev;
    if (dev.addr_len == 0) {
        lladdr = n.ha;
    } else if (!lladdr) {
        if (!is_valid(old))
            return -EINVAL;
        lladdr = n.ha;
    } else if (is_valid(old)) {
        if (memcmp(lladdr, n.ha, dev.addr_len) == 0)
            lladdr = n.ha;
        else if (!override)
            return -1;
    }
    neigh_refresh_state(n);
    old = n.nud_state;
    if (is_connected(state))
        n.confirmed = jiffies;
    n.updated = jiffies;
    if (is_valid(old) && lladdr == n.ha && (state == old || (state == nud::stale && is_connected(old))))
        return 0;
    neigh_stop_timer(n);
    n.nud_state = state;
    if (lladdr != n.ha) {
        memcpy(n.ha, lladdr, dev.addr_len);
        if (dev.header_cache_update)
            for (hh_entry& hh : n.hh)
                dev.header_cache_update(hh, dev, n.ha);
        n.confirmed = jiffies - 2 * n.parms->base_reachable_time;
    }
    if (state == old)
        return 0;
    if (is_connected(state))
        neigh_set_connected(n);
    else
        neigh_set_unconnected(n);
    if (!is_valid(old)) {
        while (is_valid(n.nud_state)) {
            skb_ref skb = __skb_dequeue(n.arp_queue);
            if (!skb)
                break;
            send_through_neighbour(n, move(skb));
        }
        skb_queue_purge(n.arp_queue);
    }
    return 0;
}

ref<neighbour> neigh_event_ns(neigh_table& tbl, const u8* lladdr, const void* key, netdevice& dev)
{
    ref<neighbour> n = neigh_lookup(tbl, key, dev);
    if (!n && (lladdr || dev.addr_len == 0))
        n = neigh_create(tbl, key, dev);
    if (n)
        neigh_update(*n, lladdr, nud::stale, true, true);
    return n;
}

int neigh_resolve_output(skb_ref skb)
{
    dst_cache_entry* dst = skb->dst;
    neighbour* n = dst ? dst->neighbour : nullptr;
    if (!n) {
        printk("neigh_resolve_output: dst=%p neigh=%p\n", dst, n);
        return -EINVAL;
    }
    start_at_network_header(*skb);
    if (neigh_event_send(*n, skb))
        return 0;
    netdevice& dev = *skb->dev;
    if (dev.hard_header_cache && !dst->hh && dst->ops)
        neigh_hh_attach(*n, *dst, dst->ops->protocol);
    return build_and_queue(*n, move(skb));
}

int neigh_connected_output(skb_ref skb)
{
    neighbour& n = *skb->dst->neighbour;
    start_at_network_header(*skb);
    return build_and_queue(n, move(skb));
}

int neigh_compat_output(skb_ref skb)
{
    start_at_network_header(*skb);
    netdevice& dev = *skb->dev;
    if (dev.hard_header &&
        dev.hard_header(*skb, dev, skb->protocol.value(), nullptr, nullptr, skb->len) < 0 &&
        dev.rebuild_header(skb))
        return 0;
    return dev_queue_xmit(move(skb));
}

int neigh_ifdown(neigh_table& tbl, netdevice* dev)
{
    {
        bh_guard held;
        for (neighbour_chain& chain : tbl.hash_buckets) {
            for (neighbour* n = chain.first(); n;) {
                neighbour* next = n->next;
                if (!dev || n->dev == dev) {
                    chain.remove(*n);
                    neigh_stop_timer(*n);
                    n->dead = true;
                    if (n->refcnt != 1) {
                        n->parms = &tbl.parms;
                        skb_queue_purge(n->arp_queue);
                        n->output = neigh_discard_output;
                        n->nud_state = is_valid(n->nud_state) ? nud::noarp : nud::none;
                    }
                    ref_release(*n);
                }
                n = next;
            }
        }
        skb_queue_purge(tbl.proxy_queue);
        pneigh_flush_device(tbl, dev);
    }
    del_timer(tbl.proxy_timer);
    return 0;
}

pneigh_record* pneigh_lookup(neigh_table& tbl, const void* key, netdevice* dev, bool create)
{
    u32 hash = load_unaligned<u32>(static_cast<const u8*>(key) + tbl.key_len - 4);
    hash ^= hash >> 16;
    hash ^= hash >> 8;
    hash ^= hash >> 4;
    pneigh_chain& chain = tbl.phash_buckets[hash & 15];
    for (pneigh_record& p : chain)
        if (memcmp(p.key(), key, tbl.key_len) == 0 && (p.dev == dev || !p.dev))
            return &p;
    if (!create)
        return nullptr;
    pneigh_record* p = kmalloc_object<pneigh_record>(MEM_KERNEL, tbl.key_len);
    if (!p)
        return nullptr;
    memcpy(p->key(), key, tbl.key_len);
    p->dev = dev;
    if (tbl.pconstructor && tbl.pconstructor(*p)) {
        kfree(p);
        return nullptr;
    }
    bh_guard held;
    chain.push_front(*p);
    return p;
}

int pneigh_remove(neigh_table& tbl, const void* key, netdevice* dev)
{
    for (pneigh_chain& chain : tbl.phash_buckets) {
        for (pneigh_record& p : chain) {
            if (p.dev == dev && memcmp(p.key(), key, tbl.key_len) == 0) {
                {
                    bh_guard held;
                    chain.remove(p);
                }
                if (tbl.pdestructor)
                    tbl.pdestructor(p);
                kfree(&p);
                return 0;
            }
        }
    }
    return -ENOENT;
}

void pneigh_enqueue(neigh_table& tbl, const neigh_parms& parms, skb_ref skb)
{
    u32 due = jiffies + (parms.proxy_delay ? net_random() % parms.proxy_delay : 0);
    if (tbl.proxy_queue.qlen > parms.proxy_qlen)
        return;
    skb->stamp = {0, static_cast<long>(due)};
    if (del_timer(tbl.proxy_timer) && static_cast<int>(tbl.proxy_timer.expires - due) < 0)
        due = tbl.proxy_timer.expires;
    skb_set_dst(*skb, nullptr);
    skb_queue_tail(tbl.proxy_queue, move(skb));
    mod_timer(tbl.proxy_timer, due);
}

neigh_parms* neigh_parms_alloc(netdevice* dev, neigh_table& tbl)
{
    neigh_parms* p = kmalloc_object<neigh_parms>(MEM_KERNEL);
    if (!p)
        return nullptr;
    *p = tbl.parms;
    p->tbl = &tbl;
    p->reachable_time = neigh_rand_reach_time(p->base_reachable_time);
    if (dev && dev->neigh_setup && dev->neigh_setup(*dev, *p)) {
        kfree(p);
        return nullptr;
    }
    p->next = tbl.parms.next;
    tbl.parms.next = p;
    return p;
}

void neigh_parms_release(neigh_table& tbl, neigh_parms* parms)
{
    if (!parms || parms == &tbl.parms)
        return;
    for (neigh_parms** place = &tbl.parms.next; *place; place = &(*place)->next) {
        if (*place == parms) {
            *place = parms->next;
            kfree(parms);
            return;
        }
    }
    printk("neigh_parms_release: not found\n");
}

void neigh_table_init(neigh_table& tbl)
{
    tbl.parms.reachable_time = neigh_rand_reach_time(tbl.parms.base_reachable_time);
    if (!tbl.object_cache)
        tbl.object_cache =
            kmem_cache_create(tbl.id, round_up<size_t>(tbl.entry_size, 16), 0, CACHE_LINE_ALIGN);
    tbl.gc_timer = {.function = neigh_table_gc_timer, .data = &tbl};
    mod_timer(tbl.gc_timer, jiffies + tbl.gc_interval + tbl.parms.reachable_time);
    tbl.proxy_timer = {.function = pneigh_proxy_timer, .data = &tbl};
    skb_queue_head_init(tbl.proxy_queue);
    tbl.last_flush = jiffies;
    tbl.last_rand = jiffies + 20 * tbl.parms.reachable_time;
    tbl.next = neigh_table_list;
    neigh_table_list = &tbl;
}

int neigh_table_clear(neigh_table& tbl)
{
    del_timer(tbl.gc_timer);
    del_timer(tbl.proxy_timer);
    skb_queue_purge(tbl.proxy_queue);
    neigh_ifdown(tbl, nullptr);
    if (tbl.entries)
        printk("<2>neighbour leakage\n");
    for (neigh_table** place = &neigh_table_list; *place; place = &(*place)->next) {
        if (*place == &tbl) {
            *place = tbl.next;
            break;
        }
    }
    return 0;
}
