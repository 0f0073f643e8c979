// Network devices: the record that a driver fills, the list of them, and the way of packets in and out.
//
// Configuration runs under the configuration lock, and changes lists with soft interrupts held off.
#pragma once

#include <kavro/core/notifier.h>
#include <kavro/core/timer.h>
#include <kavro/lib/flags.h>
#include <kavro/net/skbuff.h>

struct hh_entry;
struct in_device;
struct neigh_parms;
struct neighbour;
struct qdisc;

inline constexpr size_t max_link_address = 7;

enum class link_state : u32 {
    queue_stopped = 1,
    running = 2,   // opened
    present = 4,   // registered
    scheduled = 8, // on the output queue
    no_carrier = 16,
};
FLAG_ENUM(link_state);

struct netdev_stats {
    u32 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped;
    u32 multicast, collisions;
    u32 rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors, rx_missed_errors;
    u32 tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors, tx_window_errors;
    u32 rx_compressed, tx_compressed;
};

// An address that the receive filter must accept.
struct dev_mc_entry {
    dev_mc_entry* next = nullptr;
    u8 addr[max_link_address] = {};
    u8 addrlen = 0;
    int dmi_users = 0;   // the administrator is one of them
    bool gusers = false; // when this is set
};

struct netdevice {
    char name[IFNAMSIZ] = {}; // may be a pattern with "%d" before registration
    netdevice* next = nullptr;
    atomic_count refcnt = 0;
    bool deadbeaf = false;  // unregistered
    bool new_style = false; // freed with its last reference; otherwise unregistering waits for that
    int ifindex = 0;
    int link_ifindex = 0;           // of the underlying device
    netdevice* master = nullptr;    // holds a reference
    ::flags<link_state> state = {}; // changed with interrupts off
    u16 flags = 0;                  // IFF_*
    u16 gflags = 0;                 // IFF_PROMISC and IFF_ALLMULTI, as the administrator wants them
    void* priv = nullptr;
    in_device* ip_ptr = nullptr;

    // The hardware
    u32 mem_start = 0;
    u32 mem_end = 0;
    u32 base_addr = 0;
    u32 irq = 0;
    u8 if_port = 0;
    u8 dma = 0;

    // The link
    u32 mtu = 0;
    u16 type = 0; // ARPHRD_*
    u16 hard_header_len = 0;
    u8 broadcast[max_link_address] = {};
    u8 dev_addr[max_link_address] = {};
    u8 addr_len = 0;
    slist<dev_mc_entry, &dev_mc_entry::next> mc_list = {};
    int mc_count = 0;
    int promiscuity = 0;
    int allmulti = 0;

    // Sending
    struct qdisc* qdisc = nullptr;
    struct qdisc* qdisc_sleeping = nullptr; // what `qdisc` is whenever the device is up
    u32 tx_queue_len = 0;                   // 0 for a device without a queue
    bool in_driver = false;                 // a transmit or a filter reload is under way
    netdevice* next_sched = nullptr;
    u32 trans_start = 0; // the tick of the last transmit, kept by the driver
    int watchdog_timeo = 0;
    kernel_timer watchdog_timer = {};

    // The driver. Only `hard_start_xmit` is required: it takes the packet out of `skb` and gives 0, or
    // leaves it there to be offered again.
    int (*init)(netdevice& dev) = nullptr;
    void (*uninit)(netdevice& dev) = nullptr;
    void (*destructor)(netdevice& dev) = nullptr;
    int (*open)(netdevice& dev) = nullptr;
    int (*stop)(netdevice& dev) = nullptr;
    int (*hard_start_xmit)(skb_ref& skb, netdevice& dev) = nullptr;
    void (*tx_timeout)(netdevice& dev) = nullptr;
    netdev_stats* (*get_stats)(netdevice& dev) = nullptr;
    void (*set_multicast_list)(netdevice& dev) = nullptr;
    int (*set_mac_address)(netdevice& dev, const sockaddr& address) = nullptr;
    int (*do_ioctl)(netdevice& dev, ifreq& request, unsigned command) = nullptr;
    int (*set_config)(netdevice& dev, const ifmap& map) = nullptr;
    int (*change_mtu)(netdevice& dev, int mtu) = nullptr;
    int (*neigh_setup)(netdevice& dev, neigh_parms& parms) = nullptr;

    // The framing. `hard_header` gives a negative length when the header lacks its destination;
    // `rebuild_header` then supplies that and gives 0, or takes the packet and gives 1.
    int (*hard_header)(skbuff& skb, netdevice& dev, u16 type, const u8* to, const u8* from,
                       size_t length) = nullptr;
    int (*rebuild_header)(skb_ref& skb) = nullptr;
    int (*hard_header_cache)(neighbour& n, hh_entry& hh) = nullptr;
    void (*header_cache_update)(hh_entry& hh, netdevice& dev, const u8* address) = nullptr;
    int (*hard_header_parse)(const skbuff& skb, u8* source) = nullptr;
};

inline bool netif_is_up(const netdevice& dev)
{
    return dev.flags & IFF_UP;
}

// What a packet for this device needs in front of its network header.
inline size_t link_headroom(const netdevice& dev)
{
    return round_up<size_t>(dev.hard_header_len, 16);
}

void netdev_finish_unregister(netdevice& dev);

inline void dev_hold(netdevice& dev)
{
    ++dev.refcnt;
}

inline void dev_put(netdevice& dev)
{
    if (--dev.refcnt == 0)
        netdev_finish_unregister(dev);
}

inline void ref_acquire(netdevice& dev)
{
    dev_hold(dev);
}

inline void ref_release(netdevice& dev)
{
    dev_put(dev);
}

// Makes a field that holds a reference point at another device, or at none.
inline void dev_assign(netdevice*& holder, netdevice* dev)
{
    if (dev)
        dev_hold(*dev);
    if (netdevice* old = exchange(holder, dev))
        dev_put(*old);
}

// In the order of registration.
extern slist<netdevice, &netdevice::next> dev_base;
extern netdevice loopback_dev;
extern const char* const if_port_text[];

// Only modules refer to it: the list needs no lock.
extern u32 dev_base_lock;

netdevice* __dev_get_by_name(const char* name);
netdevice* __dev_get_by_index(int ifindex);
ref<netdevice> dev_get_by_name(const char* name);
ref<netdevice> dev_get_by_index(int ifindex);
bool dev_get(const char* name);
netdevice* dev_getbyhwaddr(u16 type, const u8* address);

// Names the device by a pattern such as "eth%d", and gives the unit.
int dev_alloc_name(netdevice& dev, const char* pattern);
result<netdevice*> dev_alloc(const char* pattern);
netdevice* alloc_dev(size_t private_size);
int dev_new_index();

// These need the configuration lock,
int register_netdevice(netdevice& dev);
int unregister_netdevice(netdevice& dev);
int dev_open(netdevice& dev);
int dev_close(netdevice& dev);
int dev_update_flags(netdevice& dev, u16 wanted);
void dev_set_promiscuity(netdevice& dev, int increment);
void dev_set_allmulti(netdevice& dev, int increment);
int netdev_set_master(netdevice& slave, netdevice* master);
void netdev_state_change(netdevice& dev);

// and these take it.
int register_netdev(netdevice& dev);
void unregister_netdev(netdevice& dev);
int dev_ioctl(unsigned command, user_ptr<void> argument);

// What the notifiers hear; their data is the device.
enum netdev_event : u32 {
    NETDEV_UP = 1,
    NETDEV_DOWN = 2,
    NETDEV_CHANGE = 4,
    NETDEV_REGISTER = 5,
    NETDEV_UNREGISTER = 6,
    NETDEV_CHANGEMTU = 7,
    NETDEV_CHANGEADDR = 8,
    NETDEV_GOING_DOWN = 9,
    NETDEV_CHANGENAME = 10,
};

int register_netdevice_notifier(notifier_block& block);
int unregister_netdevice_notifier(notifier_block& block);

// Reports a device's addresses of one family. Gives the bytes written, or needed when the buffer is null.
using gifconf_reporter = int (*)(netdevice& dev, user_ptr<void> buffer, int room);
int register_gifconf(unsigned family, gifconf_reporter reporter);

// `global` is the administrator's reference, which counts once.
int dev_mc_add(netdevice& dev, const u8* address, size_t length, bool global);
int dev_mc_delete(netdevice& dev, const u8* address, size_t length, bool global);
void dev_mc_upload(netdevice& dev);
void dev_mc_discard(netdevice& dev);

// Receives the packets of one protocol, or with ETH_P_ALL a copy of all that come and go.
struct packet_handler {
    be16 type = 0;
    netdevice* dev = nullptr; // null for all
    int (*func)(skb_ref skb, netdevice& dev, packet_handler& self) = nullptr;
    // Not null: the handler copes with a head that others hold too. Null: it gets a head of its own, and
    // timers are held off while it runs.
    void* data = nullptr;
    packet_handler* next = nullptr;
};

void dev_add_pack(packet_handler& handler);
void dev_remove_pack(packet_handler& handler);

// What sending gives besides 0 and errors.
inline constexpr int NET_XMIT_DROP = 1;
inline constexpr int NET_XMIT_CN = 2; // discarded, as a sign of congestion
inline constexpr int NET_XMIT_BYPASS = 4;

// Sends by `skb->dev`.
int dev_queue_xmit(skb_ref skb);
void dev_queue_xmit_nit(skbuff& skb, netdevice& dev);
void dev_loopback_xmit(skbuff& skb);

// For drivers, in any context. A received packet needs its `dev` and `protocol`.
void netif_rx(skb_ref skb);
void netif_schedule(netdevice& dev);
void netif_wake_queue(netdevice& dev);
void netif_stop_queue(netdevice& dev);

// Leaves the freeing to a soft interrupt.
void dev_kfree_skb_irq(skb_ref skb);

inline bool netif_queue_stopped(const netdevice& dev)
{
    return dev.state.has(link_state::queue_stopped);
}

void net_call_rx_atomic(void (*routine)());
void __netdev_watchdog_up(netdevice& dev);

// Finds a card's interrupt line: call the first, make the card interrupt, call the second.
void autoirq_setup(int wait_ticks);
int autoirq_report(int wait_ticks);
