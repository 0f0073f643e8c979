// Queueing disciplines: how a device's outgoing packets wait for its driver.
//
// The system knows three kinds and picks one itself when a device comes up: "noop" discards, "noqueue"
// feeds the driver directly, and "pfifo_fast" keeps three bands served by strict priority.
#pragma once

#include <kavro/net/netdevice.h>

struct qdisc;

struct qdisc_ops {
    char id[IFNAMSIZ] = {};
    size_t priv_size = 0;
    int (*enqueue)(skb_ref skb, qdisc& q) = nullptr; // 0 kept, NET_XMIT_DROP or NET_XMIT_CN
    skb_ref (*dequeue)(qdisc& q) = nullptr;
    int (*requeue)(skb_ref skb, qdisc& q) = nullptr;
    int (*init)(qdisc& q) = nullptr;
    void (*reset)(qdisc& q) = nullptr;
    void (*destroy)(qdisc& q) = nullptr;
};

struct qdisc {
    int (*enqueue)(skb_ref skb, qdisc& q) = nullptr; // null: the device has no queue
    skb_ref (*dequeue)(qdisc& q) = nullptr;
    bool built_in = false;
    const qdisc_ops* ops = nullptr;
    atomic_count refcnt = 1;
    skb_queue q = {}; // its length counts all that the discipline holds
    netdevice* dev = nullptr;
    u32 drops = 0;
    skb_queue bands[3] = {};
};

extern qdisc noop_qdisc;
extern qdisc noqueue_qdisc;

qdisc* qdisc_create_dflt(netdevice& dev, const qdisc_ops& ops);
void qdisc_reset(qdisc& q);
void qdisc_destroy(qdisc& q);

// Sends at most one packet: -1 when one went and more may follow, 1 when it was put back, else the
// number of packets held.
int qdisc_restart(netdevice& dev);

void dev_qdisc_init(netdevice& dev);
void dev_qdisc_activate(netdevice& dev);
void dev_qdisc_deactivate(netdevice& dev);
void dev_shutdown(netdevice& dev);

void netdev_watchdog_init(netdevice& dev);
void netdev_watchdog_up(netdevice& dev);
void netdev_watchdog_down(netdevice& dev);

// Whether any tap listens to all packets.
extern int netdev_nit;

// Puts the device on the output queue of the transmit soft interrupt.
void __netif_schedule(netdevice& dev);
