// Destination-cache entries: the part of a cached route that is the same for every protocol family.
//
// Dropping the last reference frees nothing. The family retires an entry with `dst_free`; one that is
// still in use then waits on a garbage list for its last user.
#pragma once

#include <kavro/net/netdevice.h>

struct dst_cache_ops;

// A locked metric is not learnt from traffic.
enum class dst_lock : u32 { pmtu = 0x4, rtt = 0x10, rttvar = 0x20, ssthresh = 0x40, cwnd = 0x80 };
FLAG_ENUM(dst_lock);

struct dst_metrics {
    ::flags<dst_lock> locked = {};
    u32 pmtu = 0;
    u32 window = 0;
    u32 rtt = 0; // ticks times 8
    u32 rttvar = 0;
    u32 ssthresh = 0; // segments
    u32 cwnd = 0;
    u32 advmss = 0;
};

// Both discard the packet.
int dst_drop_input(skb_ref skb);
int dst_drop_output(skb_ref skb);

// The value of `obsolete` on the garbage list; smaller ones are the family's.
inline constexpr int dst_retired = 2;

struct dst_cache_entry : dst_metrics {
    dst_cache_entry* next = nullptr; // in the family's table, then on the garbage list
    atomic_count refcnt = 0;
    int use = 0;
    netdevice* dev = nullptr; // holds a reference
    int obsolete = 0;
    int flags = 0;
    u32 lastuse = 0;
    u32 expires = 0;   // 0 for never
    u32 rate_last = 0; // the token bucket of ICMP errors
    u32 rate_tokens = 0;
    int error = 0;
    struct neighbour* neighbour = nullptr; // the next hop; holds a reference
    hh_entry* hh = nullptr;                // its ready-made link header; holds a reference
    int (*input)(skb_ref skb) = dst_drop_input;
    int (*output)(skb_ref skb) = dst_drop_output;
    dst_cache_ops* ops = nullptr;
};

inline void ref_acquire(dst_cache_entry& dst)
{
    ++dst.refcnt;
}

inline void ref_release(dst_cache_entry& dst)
{
    --dst.refcnt;
}

struct dst_cache_ops {
    u16 family = 0;
    be16 protocol = 0;
    u32 gc_thresh = 0;
    int (*gc)() = nullptr; // not 0 refuses the allocation
    // These two give the entry back, or null when the caller must look for a new one.
    ref<dst_cache_entry> (*check)(ref<dst_cache_entry> dst, u32 cookie) = nullptr;
    ref<dst_cache_entry> (*negative_advice)(ref<dst_cache_entry> dst) = nullptr;
    int (*reroute)(skbuff& skb) = nullptr;
    void (*destroy)(dst_cache_entry& dst) = nullptr;
    void (*link_failure)(skbuff& skb) = nullptr;
    size_t entry_size = 0; // of the family's record, which derives from `dst_cache_entry`
    atomic_count entries = 0;
    kmem_cache* object_cache = nullptr;
};

// Never sleeps. The family's part is zero, and the entry has no reference.
dst_cache_entry* dst_alloc(dst_cache_ops& ops);
void __dst_free(dst_cache_entry& dst);
void dst_destroy(dst_cache_entry& dst);

// Retires an entry that has left the family's table.
void dst_free(dst_cache_entry& dst);

// The next hop has just shown that it is reachable.
void dst_confirm(dst_cache_entry* dst);

// Starts the collection of retired entries; called once the device layer is up.
void dst_boot_init();

// Sets the route of a packet, in place of any that it has.
inline void skb_set_dst(skbuff& skb, ref<dst_cache_entry> dst)
{
    if (dst_cache_entry* old = exchange(skb.dst, dst.detach()))
        ref_release(*old);
}

inline int dst_input(skb_ref skb)
{
    return skb->dst->input(move(skb));
}

inline int dst_output(skb_ref skb)
{
    return skb->dst->output(move(skb));
}
