// The IPv4 state of a device: its settings and its addresses.
#pragma once

#include <kavro/abi/in.h>
#include <kavro/net/netdevice.h>

struct neigh_parms;
struct mc_group;

// Settings: 0 is off. The global record combines with each device's, as each reader says.
struct inet_dev_config {
    int rx_redirects;
    int tx_redirects;
    int redirect_known_gw_only;
    int shared_medium;
    int source_route_ok;
    int source_check;
    int proxy_arp_on;
    int unused_8;
    int log_odd_addresses;
    int forward;
    int unused_11;
    int unused_12;
    int reserved;
};

extern inet_dev_config inet_conf_global;
extern inet_dev_config inet_conf_default;

struct in_device;

struct inet_ifa {
    inet_ifa* ifa_next = nullptr;
    in_device* ifa_dev = nullptr; // holds a reference
    ip_address ifa_local = 0;
    ip_address ifa_address = 0; // the peer of a point-to-point link, else `ifa_local`
    ip_address ifa_mask = 0;
    ip_address ifa_broadcast = 0;
    ip_address ifa_anycast = 0;
    u8 ifa_scope = 0;
    u8 ifa_flags = 0;
    u8 ifa_prefixlen = 0;
    char ifa_label[IFNAMSIZ] = {};
};

inline constexpr u8 IFA_F_SECONDARY = 0x01;

struct in_device {
    netdevice* dev = nullptr; // holds a reference
    atomic_count refcnt = 0;
    int dead = 0;
    inet_ifa* ifa_list = nullptr;
    mc_group* mc_list = nullptr;
    neigh_parms* arp_parms = nullptr;
    inet_dev_config config = {};
};

void in_dev_finish_destroy(in_device& in_dev);

inline void in_dev_hold(in_device& in_dev)
{
    ++in_dev.refcnt;
}

inline void in_dev_put(in_device& in_dev)
{
    if (--in_dev.refcnt == 0)
        in_dev_finish_destroy(in_dev);
}

inline void ref_acquire(in_device& in_dev)
{
    in_dev_hold(in_dev);
}

inline void ref_release(in_device& in_dev)
{
    in_dev_put(in_dev);
}

// The device's record with a new reference, or null.
inline ref<in_device> in_dev_get(const netdevice& dev)
{
    irq_guard atomic;
    return share_ref(dev.ip_ptr);
}

// A source address of the device for talking to `destination` within `scope`; 0 when it has none.
ip_address inet_select_addr(const netdevice* dev, ip_address destination, u8 scope);

// The device's record, with a reference, or null.
ref<in_device> inetdev_by_index(int ifindex);

// Hears of addresses added (1) and removed (2); the data is the `inet_ifa`.
inline constexpr u32 NETDEV_ADDR_UP = 1;
inline constexpr u32 NETDEV_ADDR_DOWN = 2;
int inet_addr_notifier_register(notifier_block& block);
int inet_addr_notifier_unregister(notifier_block& block);

// The primary address of the device's subnet `prefix`/`mask`, or null.
inet_ifa* inet_ifa_byprefix(in_device& in_dev, ip_address prefix, ip_address mask);

// Whether the group is joined on the device.
bool ip_mc_is_member(in_device& in_dev, ip_address group);

// Boot set-up of the addresses of devices.
void devinet_setup();

// Whether both addresses lie on one primary subnet of the device.
bool in_dev_addr_on_link(in_device& in_dev, ip_address one, ip_address other);

// The groups of a device: joins all-hosts when it comes up, and leaves every group when it goes.
void ip_mc_up(in_device& in_dev);
void ip_mc_down(in_device& in_dev);
void ip_mc_destroy_dev(in_device& in_dev);

// The interface-address requests of the socket ioctl.
int devinet_ioctl(unsigned command, user_ptr<void> argument);

// The dotted text of an address, and the address of such a text.
char* in_ntoa_into(ip_address address, char* buffer);
const char* in_ntoa(ip_address address);
ip_address in_aton(const char* text);
