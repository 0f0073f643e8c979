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
