// What IP input needs of raw sockets.
#pragma once

#include <kavro/net/ipv4/ip.h>

inline constexpr size_t raw_hash_size = 32;

// By protocol number; each member holds a reference.
extern sock_list raw_sock_hash[raw_hash_size];

// Clones the packet to every matching sock but the last, which it gives with a reference.
ref<sock> raw_deliver(skbuff& skb, ipv4_header& header, size_t hash);

// Takes one received packet; always 0.
int raw_rcv(sock& sk, skb_ref skb);

// From `from` along its chain: the first sock of the protocol whose peer, bound address and device are
// unset or these. No reference is taken.
sock* raw_lookup_next(sock* from, u16 protocol, ip_address remote, ip_address local, int ifindex);

// The first sock of a chain, for `raw_lookup_next`.
inline sock* raw_chain_first(size_t hash)
{
    sock_common* first = raw_sock_hash[hash].first();
    return first ? &full_sock(*first) : nullptr;
}

// Reports a received ICMP error, whose transport header is the ICMP header.
void raw_icmp_error(sock& sk, skbuff& skb);

inline sock* raw_next_in_chain(sock& sk)
{
    sock_common* next = sock_list::next(sk);
    return next ? &full_sock(*next) : nullptr;
}
