// Inet peers: a long-lived record for each remote address, with its next IP identification and the last
// TCP time stamp seen from it.
#pragma once

#include <kavro/net/ipv4/ip.h>

struct inet_peer {
    inet_peer* avl_left = nullptr; // the sentinel, never null, stands for no child
    inet_peer* avl_right = nullptr;
    inet_peer* idle_next = nullptr;
    inet_peer** idle_prevp = nullptr; // null while it is in use
    atomic_count refcnt = 0;
    u32 dtime = 0; // when its last reference went
    ip_address v4daddr = 0;
    u16 avl_height = 0;
    u16 ip_id_count = 0;
    u32 tcp_ts = 0;
    u32 tcp_ts_stamp = 0; // seconds; 0 for none
};

// With a reference, or null.
inet_peer* inet_peer_find(ip_address daddr, bool create);
void inet_peer_release(inet_peer& peer);
