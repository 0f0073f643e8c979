// The raw socks that take forwarded packets with a router-alert option.
#pragma once

#include <kavro/net/ipv4/ip.h>

struct ip_ra_entry {
    ip_ra_entry* next = nullptr;
    sock* sk = nullptr; // holds a reference
    void (*destructor)(sock& sk) = nullptr;
};

// In the order of registration. Changed with soft interrupts held off.
extern ip_ra_entry* ip_ra_chain;

// Gives true when listeners, or reassembly, took the packet; otherwise it is to be forwarded.
bool ip_ra_chain_deliver(skb_ref& skb);

// Joins (on) or leaves the listeners. 0, -EINVAL for a sock that is not raw, -EADDRINUSE when it is
// there already, -ENOBUFS without memory, -ENOENT when it was not there.
int ip_ra_control(sock& sk, bool on, void (*destructor)(sock& sk));
