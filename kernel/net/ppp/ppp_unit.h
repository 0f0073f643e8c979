// The generic PPP layer's records: units (network interfaces), channel entries (links), and what both
// share as something a PPP device file can be attached to.
//
// Reference counts change with interrupts off; a unit's transmit and receive state, its channel list and
// the connections change with soft interrupts held off. Units are created and destroyed under the
// configuration lock.
#pragma once

#include <kavro/abi/ppp.h>
#include <kavro/core/wait_queue.h>
#include <kavro/net/netdevice.h>
#include <kavro/net/ppp_channel.h>
#include <kavro/net/slhc.h>

enum class ppp_kind : u8 { unit = 1, channel = 2 };

struct ppp_endpoint {
    ppp_kind kind = ppp_kind::unit;
    skb_queue xmit_queue = {};
    skb_queue recv_queue = {};
    wait_queue read_wait = {};
    atomic_count refcount = 1;
    int hdrlen = 0; // headroom for frames that the daemon writes
    list_link list_link = {};
    int index = 0; // the unit's or channel's number
};

struct ppp_unit;

struct ppp_channel_entry {
    ppp_endpoint endpoint = {.kind = ppp_kind::channel};
    ppp_channel* chan = nullptr; // null once the driver has gone
    ppp_unit* unit = nullptr;
    list_link unit_link = {};
};

inline constexpr int ppp_np_count = 4;

struct ppp_unit {
    ppp_endpoint endpoint = {};
    char name[16] = {};
    list<ppp_channel_entry, &ppp_channel_entry::unit_link> channels; // the newest first
    int channel_count = 0;
    int mru = ppp_default_mru;
    u32 flags = 0;
    u32 xmit_state = 0;
    u32 recv_state = 0;
    int debug = 0;
    slhc_state* vj = nullptr;
    int np_mode[ppp_np_count] = {};
    skbuff* pending_frame = nullptr; // holds the reference
    ppp_compressor* xmit_compressor = nullptr;
    void* xmit_comp_state = nullptr;
    ppp_compressor* recv_decompressor = nullptr;
    void* recv_decomp_state = nullptr;
    u32 last_xmit_time = 0;
    u32 last_recv_time = 0;
    netdevice* iface_dev = nullptr; // null while the unit is being destroyed
    bool destroyed = false;         // its destruction has finished; the last channel to go frees it
    netdev_stats stats = {};
};

static_assert(__builtin_offsetof(ppp_unit, endpoint) == 0 &&
              __builtin_offsetof(ppp_channel_entry, endpoint) == 0);

inline ppp_unit& unit_of(ppp_endpoint& endpoint)
{
    return *reinterpret_cast<ppp_unit*>(&endpoint);
}

inline ppp_channel_entry& entry_of(ppp_endpoint& endpoint)
{
    return *reinterpret_cast<ppp_channel_entry*>(&endpoint);
}

// Ascending by number, and newest first.
extern list<ppp_endpoint, &ppp_endpoint::list_link> all_ppp_units;
extern list<ppp_endpoint, &ppp_endpoint::list_link> all_channels;

// Units and channels
int ppp_unit_create(int number, ppp_unit*& created);
ppp_unit* ppp_unit_find(int number);
ppp_channel_entry* ppp_channel_lookup(int number);
int ppp_channel_connect(ppp_channel_entry& entry, int number);
int ppp_channel_disconnect(ppp_channel_entry& entry);
void ppp_endpoint_hold(ppp_endpoint& endpoint);
void ppp_endpoint_put(ppp_endpoint& endpoint); // the last reference destroys it
void ppp_ccp_shutdown(ppp_unit& unit);
int ppp_unit_set_compression(ppp_unit& unit, unsigned long argument);
int ppp_unit_set_vj_slots(ppp_unit& unit, int value);

// Frames that a file reads and writes
ssize_t ppp_endpoint_read(ppp_endpoint& endpoint, file& file, user_ptr<char> buffer, size_t count,
                          bool gone_is_error);
ssize_t ppp_endpoint_write(ppp_endpoint& endpoint, user_ptr<const char> buffer, size_t count);

// The paths of frames
inline constexpr u32 ppp_queue_limit = 32;
void ppp_queue_for_reader(ppp_endpoint& endpoint, skb_ref skb);
void ppp_unit_xmit_run(ppp_unit& unit, bool wakeup);
void ppp_channel_drain(ppp_channel_entry& entry);
int ppp_net_setup(netdevice& dev);
int ppp_np_index(u16 protocol); // -1 for none
