// The receive backlog and the transmit soft interrupt's queues, with their counts.
#pragma once

#include <kavro/net/netdevice.h>

struct softnet_data {
    skb_queue input_pkt_queue = {};
    bool throttle = false;
    u32 total = 0;
    u32 dropped = 0;
    u32 time_squeeze = 0;
    u32 throttled = 0;
    netdevice* output_queue = nullptr;
    skb_queue completion_queue = {};
};

// One processor, one record.
extern softnet_data softnet;

// More than this many packets waiting, and the backlog refuses until it has drained.
inline constexpr u32 netdev_max_backlog = 300;
