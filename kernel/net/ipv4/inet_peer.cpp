// Inet peers: a balanced tree of remote addresses, and the idle list of peers that nobody holds.
//
// Idle peers stay findable until a timer run finds them idle for longer than the current lifetime, which
// shrinks as the pool fills; at the limit, each new peer reclaims the oldest idle one. Tree and list
// change with soft interrupts held off, and memory is freed only once they may run again.
#include <kavro/chardev/random.h>
#include <kavro/memory/page.h>
#include <kavro/memory/slab.h>
#include <kavro/net/ipv4/inet_peer.h>
#include <kavro/net/ipv4/route.h>

namespace {

inline constexpr int inet_peer_ttl_min = 120 * HZ;
inline constexpr int inet_peer_ttl_max = 600 * HZ;
inline constexpr int inet_peer_gc_min = 10 * HZ;
inline constexpr int inet_peer_gc_max = 120 * HZ;
inline constexpr int peer_reap_per_run = 30;
// push does not check this bound. A miss records one link more than the tree's height, and a
// balanced tree of height 40 needs at least 267,914,295 nodes.
inline constexpr size_t peer_max_depth = 40;

// Stands for a missing child and for the empty root, so heights are read without a null test.
constinit inet_peer inet_peer_sentinel = {.avl_left = &inet_peer_sentinel, .avl_right = &inet_peer_sentinel};
inet_peer* const sentinel = &inet_peer_sentinel;
inet_peer* inet_peer_root = &inet_peer_sentinel;
int inet_peer_total = 0;
int inet_peer_limit = 65536 + 128;
inet_peer* idle_head = nullptr;
// The link that the next idle peer goes into: idle_head itself while the list is empty.
inet_peer** idle_tail = &idle_head;
kernel_timer peer_gc_timer;
constinit object_cache<inet_peer> peer_cache;

u32 key_of(ip_address address)
{
    return address.raw();
}

// The links followed from the root, the last one holding the found peer or the sentinel.
struct peer_path {
    inet_peer** links[peer_max_depth];
    size_t depth = 0;

    void push(inet_peer** link) { links[depth++] = link; }
};

// On a miss the path ends at the link holding the sentinel, which is where the address would be
// inserted.
inet_peer* lookup(ip_address address, peer_path& path)
{
    inet_peer** link = &inet_peer_root;
    path.push(link);
    while (*link != sentinel) {
        inet_peer* node = *link;
        if (node->v4daddr == address)
            return node;
        link = key_of(address) < key_of(node->v4daddr) ? &node->avl_left : &node->avl_right;
        path.push(link);
    }
    return nullptr;
}

u16 height(const inet_peer* node)
{
    return node->avl_height;
}

// Works from links[from - 1] up to the root. Writing through a recorded link replaces a subtree's
// top alike under a parent and at inet_peer_root.
void inet_peer_rebalance(peer_path& path, size_t from)
{
    for (size_t i = from; i-- > 0;) {
        inet_peer** link = path.links[i];
        inet_peer* node = *link;
        // An unlink can leave the sentinel at the end of the path; its height is shared and must
        // not change.
        if (node == sentinel)
            continue;
        inet_peer* l = node->avl_left;
        inet_peer* r = node->avl_right;
        u16 lh = height(l);
        u16 rh = height(r);
        if (lh > rh + 1) {
            inet_peer* ll = l->avl_left;
            inet_peer* lr = l->avl_right;
            // Equal heights, possible after a removal, also take the single rotation: with lh 3,
            // rh 1 and both grandchildren 2 high, node becomes 3 and l becomes 4.
            if (height(lr) <= height(ll)) {
                node->avl_left = lr;
                node->avl_height = height(lr) + 1;
                l->avl_right = node;
                l->avl_height = node->avl_height + 1;
                *link = l;
            } else {
                // The inner grandchild rises and its subtrees are split between l and node. With
                // lh 3, rh 1 and lr 2 high, l and node end at 2 and lr at 3.
                node->avl_left = lr->avl_right;
                node->avl_height = rh + 1;
                l->avl_right = lr->avl_left;
                l->avl_height = rh + 1;
                lr->avl_left = l;
                lr->avl_right = node;
                lr->avl_height = rh + 2;
                *link = lr;
            }
        } else if (rh > lh + 1) {
            inet_peer* rr = r->avl_right;
            inet_peer* rl = r->avl_left;
            if (height(rl) <= height(rr)) {
                node->avl_right = rl;
                node->avl_height = height(rl) + 1;
                r->avl_left = node;
                r->avl_height = node->avl_height + 1;
                *link = r;
            } else {
                node->avl_right = rl->avl_left;
                node->avl_height = lh + 1;
                r->avl_left = rl->avl_right;
                r->avl_height = lh + 1;
                rl->avl_right = r;
                rl->avl_left = node;
                rl->avl_height = lh + 2;
                *link = rl;
            }
        } else {
            node->avl_height = max(lh, rh) + 1;
        }
    }
}

void idle_remove(inet_peer& peer)
{
    // Null marks a peer off the list, so taking a held one changes just its count.
    if (!peer.idle_prevp)
        return;
    *peer.idle_prevp = peer.idle_next;
    if (peer.idle_next)
        peer.idle_next->idle_prevp = peer.idle_prevp;
    else
        idle_tail = peer.idle_prevp;
    peer.idle_next = nullptr;
    peer.idle_prevp = nullptr;
}

void take(inet_peer& peer)
{
    ++peer.refcnt;
    idle_remove(peer);
}

// Uses up the caller's reference. If a lookup took the peer after inet_peer_reap_one let soft
// interrupts run, the count is above 1 and the peer is released instead of freed.
void inet_peer_unlink(inet_peer& peer)
{
    bool freed = false;
    {
        bh_guard soft;
        if (peer.refcnt == 1) {
            peer_path path;
            lookup(peer.v4daddr, path);
            inet_peer** link = path.links[path.depth - 1];
            if (peer.avl_left == sentinel) {
                *link = peer.avl_right;
            } else {
                size_t peer_at = path.depth;
                inet_peer** walk = &peer.avl_left;
                path.push(walk);
                while ((*walk)->avl_right != sentinel) {
                    walk = &(*walk)->avl_right;
                    path.push(walk);
                }
                // The greatest key of the left subtree replaces the peer, which keeps the order.
                // Its own left subtree must move up first: if t is the peer's direct child, that
                // store changes peer.avl_left, which t then copies.
                inet_peer* t = *walk;
                *walk = t->avl_left;
                t->avl_left = peer.avl_left;
                t->avl_right = peer.avl_right;
                t->avl_height = peer.avl_height;
                *link = t;
                // This entry pointed into the departing peer; the rebalance has to update t's left
                // link instead.
                path.links[peer_at] = &t->avl_left;
            }
            inet_peer_rebalance(path, path.depth);
            inet_peer_total--;
            freed = true;
        }
    }
    if (freed)
        peer_cache.free(peer);
    else
        inet_peer_release(peer);
}

// Gives 0 when it reclaimed a peer idle for at least `ttl` ticks.
int inet_peer_reap_one(int ttl)
{
    inet_peer* oldest;
    {
        bh_guard soft;
        oldest = idle_head;
        // The signed difference survives a wrap of jiffies. With dtime 1000 and ttl 500, tick 1499
        // gives -1 and keeps the peer, while tick 1500 gives 0 and takes it.
        if (!oldest || s32(jiffies - (oldest->dtime + ttl)) < 0)
            return -1;
        take(*oldest);
    }
    inet_peer_unlink(*oldest);
    return 0;
}

void inet_peer_gc_timer(kernel_timer&)
{
    int total = inet_peer_total;
    // Dividing by 100 first keeps the product small. With HZ at 100, a limit of 65664 and 32832
    // peers, 480 * 32832 / 65664 * 100 is 24000, so ttl is 36000 ticks, or 360 seconds.
    int ttl = total >= inet_peer_limit ? inet_peer_ttl_min
                                       : inet_peer_ttl_max - (inet_peer_ttl_max - inet_peer_ttl_min) / 100 *
                                                                 total / inet_peer_limit * 100;
    // The list is in order of release, so the first peer that is too young ends the run.
    for (int i = 0; i < peer_reap_per_run && inet_peer_reap_one(ttl) == 0; i++)
        ;
    total = inet_peer_total;
    int period =
        inet_peer_gc_max - (inet_peer_gc_max - inet_peer_gc_min) / 100 * total / inet_peer_limit * 100;
    mod_timer(peer_gc_timer, jiffies + period);
}

} // namespace

// A returned peer carries a reference that the caller gives back with inet_peer_release.
inet_peer* inet_peer_find(ip_address daddr, bool create)
{
    {
        bh_guard soft;
        peer_path path;
        if (inet_peer* found = lookup(daddr, path)) {
            take(*found);
            return found;
        }
    }
    if (!create)
        return nullptr;
    inet_peer* peer = peer_cache.alloc(MEM_ATOMIC);
    if (!peer)
        return nullptr;
    peer->v4daddr = daddr;
    peer->refcnt = 1;
    peer->ip_id_count = secure_ip_ident(daddr.raw());

    bool full;
    {
        bh_guard soft;
        peer_path path;
        // Soft interrupts could run during the allocation and may have added this address;
        // inserting again would leave two peers for it.
        if (inet_peer* found = lookup(daddr, path)) {
            take(*found);
            peer_cache.free(*peer);
            return found;
        }
        peer->avl_left = peer->avl_right = sentinel;
        peer->avl_height = 1;
        *path.links[path.depth - 1] = peer;
        // Starts at the parent, since the new leaf's height is already set.
        inet_peer_rebalance(path, path.depth - 1);
        inet_peer_total++;
        full = inet_peer_total >= inet_peer_limit;
    }
    // A ttl of 0 accepts any idle peer. The new one is held, hence not on the list; if no peer is
    // idle, the total grows past the limit.
    if (full)
        inet_peer_reap_one(0);
    return peer;
}

void inet_peer_release(inet_peer& peer)
{
    bh_guard soft;
    if (--peer.refcnt)
        return;
    // Stamping and appending together keep the list sorted by dtime, which inet_peer_reap_one
    // relies on.
    peer.dtime = jiffies;
    peer.idle_next = nullptr;
    peer.idle_prevp = idle_tail;
    *idle_tail = &peer;
    idle_tail = &peer.idle_next;
}

void inet_peer_setup()
{
    size_t memory = size_t(num_physpages) * PAGE_SIZE;
    // The cuts add up: with 8 MB all three apply, giving 32832, 16416 and then 4104.
    if (memory <= 32 * MB)
        inet_peer_limit >>= 1;
    if (memory <= 16 * MB)
        inet_peer_limit >>= 1;
    if (memory <= 8 * MB)
        inet_peer_limit >>= 2;
    if (!peer_cache.create("inet_peer_cache"))
        panic("IP: failed to allocate inet_peer_cache\n");
    timer_init<inet_peer_gc_timer>(peer_gc_timer, peer_gc_timer);
    peer_gc_timer.expires = jiffies + net_random() % inet_peer_gc_max + inet_peer_gc_max;
    add_timer(peer_gc_timer);
}
