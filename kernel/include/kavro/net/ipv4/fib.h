// The forwarding tables: routes by prefix, and the records that routes with one next hop share.
//
// Changes run under the configuration lock and alter chains with soft interrupts held off; lookups run
// anywhere, and take client references only.
#pragma once

#include <kavro/net/ipv4/route.h>

inline constexpr u8 RT_TABLE_MAIN = 254;
inline constexpr u8 RT_TABLE_LOCAL = 255;

// Who made a route.
inline constexpr u8 RTPROT_KERNEL = 2;
inline constexpr u8 RTPROT_BOOT = 3;

// The flags of a next hop; the first also marks a whole record.
inline constexpr u32 RTNH_F_DEAD = 0x1;
inline constexpr u32 RTNH_F_PERVASIVE = 0x2;
inline constexpr u32 RTNH_F_ONLINK = 0x4;

inline constexpr size_t fib_metric_count = 8;

// Metric numbers, counted from 1.
inline constexpr u16 RTAX_LOCK = 1;
inline constexpr u16 RTAX_MTU = 2;
inline constexpr u16 RTAX_WINDOW = 3;
inline constexpr u16 RTAX_RTT = 4;
inline constexpr u16 RTAX_ADVMSS = 8;

struct fib_nexthop {
    netdevice* dev = nullptr; // holds a reference; null for refusing routes
    u32 flags = 0;
    u8 scope = 0;
    int oif = 0;
    ip_address gateway = 0; // 0 when the destination is on the link
};

struct fib_info {
    list_link link = {};
    int tree_refs = 0;
    atomic_count client_refs = 0;
    int dead = 0; // it has left the list of records
    u32 flags = 0;
    int protocol = 0;
    ip_address prefsrc = 0;
    u32 priority = 0;
    u32 metrics[fib_metric_count] = {}; // number n at n - 1
    int nexthop_count = 1;
    fib_nexthop nh = {};

    u32 metric(u16 number) const { return metrics[number - 1]; }
};

// Client references.
void fib_info_drop(fib_info& fi);

inline void ref_acquire(fib_info& fi)
{
    ++fi.client_refs;
}

inline void ref_release(fib_info& fi)
{
    fib_info_drop(fi);
}

struct fib_metric {
    u16 number;
    u32 value;
};

// What to add or delete. An attribute that is absent has its `has_` word clear.
struct route_request {
    u16 request_flags = 0; // NLM_F_*
    u8 dst_len = 0;
    u8 table = 0; // 0 for the main one
    u8 protocol = 0;
    u8 scope = 0;
    u8 type = 0;
    u32 flags = 0;
    bool has_dst = false;
    ip_address dst = 0;
    bool has_oif = false;
    int oif = 0;
    bool has_gateway = false;
    ip_address gateway = 0;
    bool has_priority = false;
    u32 priority = 0;
    bool has_prefsrc = false;
    ip_address prefsrc = 0;
    span<const fib_metric> metrics = {};
    bool multipath = false; // never given here, and refused
};

inline constexpr u16 NLM_F_REQUEST = 0x1;
inline constexpr u16 NLM_F_REPLACE = 0x100;
inline constexpr u16 NLM_F_EXCL = 0x200;
inline constexpr u16 NLM_F_CREATE = 0x400;
inline constexpr u16 NLM_F_APPEND = 0x800;

struct fib_lookup_result {
    u8 prefix_len = 0;
    u8 nexthop_sel = 0;
    u8 type = 0;
    u8 scope = 0;
    fib_info* fi = nullptr; // holds a client reference
};

struct fib_zone;

struct fib_route_table {
    u8 id = 0;
    fib_zone* zones[33] = {};
    fib_zone* zone_list = nullptr; // the longest prefix first
};

// The records that routes share.
result<fib_info*> fib_info_create(const route_request& request);
void fib_info_release(fib_info* fi);
int fib_nexthop_match(const route_request& request, const fib_info& fi);
int fib_result_match(u8 type, fib_info& fi, const route_key& key, fib_lookup_result& result);
ip_address fib_result_prefsrc(const fib_lookup_result& result);
int fib_mark_dead(ip_address local, netdevice* dev, bool force);
int fib_gateway_in_use(ip_address gateway, netdevice& dev);
u16 fib_route_flags(u8 type, bool zombie, ip_address mask, const fib_info* fi);
void fib_route_line(proc_text& text, u8 type, bool zombie, const fib_info* fi, ip_address prefix,
                    ip_address mask);

// One table. A lookup gives 0 with `result` filled, 1 for no match, or the error of a refusing route.
fib_route_table* fib_table_create(u8 id);
int fib_table_lookup(fib_route_table& table, const route_key& key, fib_lookup_result& result);
int fib_table_insert(fib_route_table& table, const route_request& request);
int fib_table_delete(fib_route_table& table, const route_request& request);
int fib_table_flush(fib_route_table& table);
void fib_table_list(fib_route_table& table, proc_text& text);
void fib_table_select_default(fib_route_table& table, const route_key& key, fib_lookup_result& result);

// The front end: the local table first, then the main one.
extern fib_route_table* fib_local_table;
extern fib_route_table* fib_main_table;
int fib_lookup_tables(const route_key& key, fib_lookup_result& result);
void fib_flush_dead();
void fib_setup();

// SIOCADDRT and SIOCDELRT.
int ip_rt_ioctl(unsigned command, user_ptr<void> argument);

// The device that has the local address, with a reference.
ref<netdevice> ip_dev_find(ip_address address);

// Checks the source of a received packet: 1 when it is on a network of the device, 0 when it is
// acceptable, -EINVAL otherwise. Gives the local address to answer from.
int fib_check_source(ip_address src, ip_address dst, u8 tos, int iif, netdevice& dev, ip_address& spec_dst,
                     u32& tag);

// The type of a route, and the error and the narrowest scope that it brings.
struct route_type_props {
    int error;
    u8 scope;
};

inline constexpr route_type_props route_types[] = {
    {0, RT_SCOPE_NOWHERE},        {0, RT_SCOPE_UNIVERSE},
    {0, RT_SCOPE_HOST},           {0, RT_SCOPE_LINK},
    {0, RT_SCOPE_LINK},           {0, RT_SCOPE_UNIVERSE},
    {-EINVAL, RT_SCOPE_UNIVERSE}, {-EHOSTUNREACH, RT_SCOPE_UNIVERSE},
    {-EACCES, RT_SCOPE_UNIVERSE}, {-EAGAIN, RT_SCOPE_UNIVERSE},
    {-EINVAL, RT_SCOPE_NOWHERE},  {-EINVAL, RT_SCOPE_NOWHERE},
};

inline constexpr u8 route_type_count = sizeof route_types / sizeof route_types[0];

// The network-order mask of a prefix length.
constexpr ip_address prefix_mask(u8 length)
{
    return length ? ip_address(u32(~0u << (32 - length))) : ip_address(0);
}
