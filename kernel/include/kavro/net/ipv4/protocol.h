// The transports that IP delivers to. The table changes with soft interrupts held off.
#pragma once

#include <kavro/net/ipv4/ip.h>

struct inet_protocol_entry {
    // The data still begin at the IP header; `length` bytes follow it, from `transport_header` on.
    int (*handler)(skb_ref skb, size_t length) = nullptr;
    // An ICMP error, whose header is the packet's transport header, quotes `length` bytes of a datagram that
    // this protocol sent. Only the fixed part of the quoted header is sure to be there.
    void (*err_handler)(skbuff& skb, ipv4_header& quoted, size_t length) = nullptr;
    inet_protocol_entry* next = nullptr;
    u8 protocol = 0;
    bool copy = false; // a later entry of the chain has the same protocol, so this one gets a clone
    void* data = nullptr;
    const char* name = nullptr;
};

using inet_protocol_chain = slist<inet_protocol_entry, &inet_protocol_entry::next>;

inline constexpr size_t inet_protocol_chains = 32;

// Other protocols share it.
inet_protocol_chain& inet_protocol_chain_of(u8 protocol);

void inet_add_protocol(inet_protocol_entry& entry);

// 0, or -1 when it was not registered.
int inet_del_protocol(inet_protocol_entry& entry);
