// Neighbour tables: the link addresses of the hosts on a link, and the state machine that resolves them.
//
// Entries change in soft interrupts or with them held off. The table, each route through the neighbour and
// a pending timer hold one reference each.
#pragma once

#include <kavro/net/dst.h>

struct neigh_table;

enum class nud : u8 {
    none = 0,
    incomplete = 0x01, // being resolved
    reachable = 0x02,  // lately confirmed
    stale = 0x04,
    delay = 0x08, // used while stale: waits for a confirmation before it probes
    probe = 0x10,
    failed = 0x20,
    noarp = 0x40, // needs no resolving
    permanent = 0x80,
};
FLAG_ENUM(nud);

inline constexpr flags<nud> nud_in_timer = nud::incomplete | nud::delay | nud::probe;
inline constexpr flags<nud> nud_connected = nud::permanent | nud::noarp | nud::reachable;
inline constexpr flags<nud> nud_valid = nud_connected | nud::stale | nud::delay | nud::probe;

using packet_output = int (*)(skb_ref skb);

struct neighbour_ops {
    int family = 0;
    void (*destructor)(neighbour& n) = nullptr;
    void (*solicit)(neighbour& n, skbuff* waiting) = nullptr;
    void (*error_report)(neighbour& n, skb_ref skb) = nullptr;
    packet_output output = nullptr;           // while it is not confirmed
    packet_output connected_output = nullptr; // while it is
    packet_output hh_output = nullptr;        // the same, for a packet that got the cached header
    packet_output queue_xmit = nullptr;
};

// A ready-made link header, which ends where `data` ends.
struct hh_entry {
    hh_entry* next = nullptr;
    atomic_count refcnt = 0;
    be16 type = 0;
    size_t hh_len = 0;
    packet_output output = nullptr;
    u8 data[16] = {};
};

void ref_release(hh_entry& hh);

// Times are in ticks.
struct neigh_parms {
    neigh_parms* next = nullptr;
    int (*neigh_setup)(neighbour& n) = nullptr;
    neigh_table* tbl = nullptr;
    u32 base_reachable_time = 0;
    u32 retrans_time = 0;
    u32 gc_staletime = 0;
    u32 reachable_time = 0; // a random time around the base
    u32 delay_probe_time = 0;
    u32 queue_len = 0;
    int ucast_probes = 0;
    int app_probes = 0;
    int mcast_probes = 0;
    u32 anycast_delay = 0;
    u32 proxy_delay = 0;
    u32 proxy_qlen = 0;
    u32 locktime = 0;
};

int neigh_discard_output(skb_ref skb);

struct neighbour {
    neighbour* next = nullptr;
    neigh_table* tbl = nullptr;
    neigh_parms* parms = nullptr;
    netdevice* dev = nullptr; // holds a reference
    u32 used = 0;
    u32 confirmed = 0;
    u32 updated = 0;
    u8 flags = 0;
    nud nud_state = nud::none;
    u8 type = 0;      // of the key, as the protocol sees it
    bool dead = true; // not in the table
    int probes = 0;
    u8 ha[8] = {};
    slist<hh_entry, &hh_entry::next> hh = {};
    atomic_count refcnt = 1;
    packet_output output = neigh_discard_output;
    skb_queue arp_queue = {}; // waiting for the address, the newest first
    kernel_timer timer = {};
    const neighbour_ops* ops = nullptr;

    // The protocol address follows the record.
    u8* primary_key() { return reinterpret_cast<u8*>(this + 1); }
};

// An address for which this host answers. The key follows the record.
struct pneigh_record {
    pneigh_record* next = nullptr;
    netdevice* dev = nullptr; // null for any

    u8* key() { return reinterpret_cast<u8*>(this + 1); }
};

using neighbour_chain = slist<neighbour, &neighbour::next>;
using pneigh_chain = slist<pneigh_record, &pneigh_record::next>;

struct neigh_table {
    neigh_table* next = nullptr;
    int family = 0;
    size_t entry_size = 0; // with the key
    size_t key_len = 0;
    u32 (*hash)(const void* key, const netdevice& dev) = nullptr; // below 32
    int (*constructor)(neighbour& n) = nullptr;
    int (*pconstructor)(pneigh_record& record) = nullptr;
    void (*pdestructor)(pneigh_record& record) = nullptr;
    void (*proxy_redo)(skb_ref skb) = nullptr;
    const char* id = nullptr;
    neigh_parms parms = {}; // the default, and the head of the devices' own
    u32 gc_interval = 0;
    int gc_thresh1 = 0;
    int gc_thresh2 = 0; // above it, allocating collects now and then
    int gc_thresh3 = 0; // above it, allocating must collect
    u32 last_flush = 0;
    kernel_timer gc_timer = {};
    kernel_timer proxy_timer = {};
    skb_queue proxy_queue = {};
    int entries = 0;
    u32 last_rand = 0;
    kmem_cache* object_cache = nullptr;
    neighbour_chain hash_buckets[32] = {};
    pneigh_chain phash_buckets[16] = {};
};

void neigh_destroy(neighbour& n);

inline void ref_acquire(neighbour& n)
{
    ++n.refcnt;
}

inline void ref_release(neighbour& n)
{
    if (--n.refcnt == 0)
        neigh_destroy(n);
}

void neigh_table_init(neigh_table& tbl);
int neigh_table_clear(neigh_table& tbl);

// None sleeps.
ref<neighbour> neigh_lookup(neigh_table& tbl, const void* key, netdevice& dev);
ref<neighbour> neigh_create(neigh_table& tbl, const void* key, netdevice& dev);
ref<neighbour> neigh_find_or_create(neigh_table& tbl, const void* key, netdevice& dev);

// Forgets the entries of a device, or of all.
int neigh_ifdown(neigh_table& tbl, netdevice* dev);

// About to send to the neighbour: gives 0 to go ahead, or 1 after taking the packet (which may be null)
// out of `skb`, to wait for the address.
int __neigh_event_send(neighbour& n, skb_ref& skb);

inline int neigh_event_send(neighbour& n, skb_ref& skb)
{
    n.used = jiffies;
    return (nud_connected | nud::delay | nud::probe).has(n.nud_state) ? 0 : __neigh_event_send(n, skb);
}

// Without `override` a known address stays; with `from_protocol` so does what the administrator set.
int neigh_update(neighbour& n, const u8* lladdr, nud state, bool override, bool from_protocol);

// A request has told its sender's address.
ref<neighbour> neigh_event_ns(neigh_table& tbl, const u8* lladdr, const void* key, netdevice& dev);

int neigh_resolve_output(skb_ref skb);
int neigh_connected_output(skb_ref skb);
int neigh_compat_output(skb_ref skb);

// With `create` it may sleep.
pneigh_record* pneigh_lookup(neigh_table& tbl, const void* key, netdevice* dev, bool create);
int pneigh_remove(neigh_table& tbl, const void* key, netdevice* dev);

// Gives the request to `proxy_redo` after a random delay. Until then its `stamp.tv_sec` is 0.
void pneigh_enqueue(neigh_table& tbl, const neigh_parms& parms, skb_ref skb);

neigh_parms* neigh_parms_alloc(netdevice* dev, neigh_table& tbl);
void neigh_parms_release(neigh_table& tbl, neigh_parms* parms);
u32 neigh_rand_reach_time(u32 base);
