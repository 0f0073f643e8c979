// PPP units and channel entries: creating, connecting and destroying them, and the registries of channels
// and compression methods.
//
// A unit lives as long as a file is attached to it; its device may go before its record when channels are
// still connected, and the last of those to disconnect frees the record. A channel entry lives until its
// driver has unregistered and every file and sleeper has let go.

#include "ppp_unit.h"

#include <asm/uaccess.h>
#include <kavro/core/log.h>
#include <kavro/lib/format.h>
#include <kavro/memory/slab.h>

// Two separate counts decide how long the records here live. Files hold an endpoint with
// ppp_endpoint_hold and ppp_endpoint_put, and the last put runs the destroy function for its kind;
// connected channels are counted in channel_count, which can keep a unit's record beyond that.
// Units stay sorted by index, so one pass finds a free number, while channels get rising numbers
// and sit newest first. Compression methods are registered by number and attached to a unit one
// direction at a time, the old state being freed before a new one is allocated.
constinit list<ppp_endpoint, &ppp_endpoint::list_link> all_ppp_units;
constinit list<ppp_endpoint, &ppp_endpoint::list_link> all_channels;

namespace {

constinit int ppp_channel_counter = 0;

struct compressor_entry {
    list_link link = {};
    ppp_compressor* compressor = nullptr;
};

constinit list<compressor_entry, &compressor_entry::link> ppp_compressor_list;

compressor_entry* find_compressor(int number)
{
    for (compressor_entry& entry : ppp_compressor_list)
        if (entry.compressor->compress_proto == number)
            return &entry;
    return nullptr;
}

// Called after either condition may have become true, so whichever comes last frees the record.
// The caller must not touch the unit afterwards.
void free_unit_if_done(ppp_unit& unit)
{
    if (unit.destroyed && unit.channel_count == 0) {
        unit.~ppp_unit();
        kfree(&unit);
    }
}

// Each pointer is cleared as it is taken, so a second call finds null and does nothing. The state
// goes back to the method that allocated it, which is why a method pointer may change only
// together with its state.
void free_compressors(ppp_unit& unit)
{
    if (void* state = exchange(unit.xmit_comp_state, nullptr))
        unit.xmit_compressor->comp_free(state);
    if (void* state = exchange(unit.recv_decomp_state, nullptr))
        unit.recv_decompressor->decomp_free(state);
}

void ppp_unit_destroy(ppp_unit& unit)
{
    netdevice* dev;
    // Off the list first, so ppp_channel_connect can no longer find the unit while it is taken
    // apart.
    all_ppp_units.remove(unit.endpoint);
    {
        // The transmit run works on the same queues, compression states and pending frame, so all
        // of them and the device's way back to the unit go under one guard.
        bh_guard soft;
        ppp_ccp_shutdown(unit);
        slhc_free(exchange(unit.vj, nullptr));
        skb_queue_purge(unit.endpoint.xmit_queue);
        skb_queue_purge(unit.endpoint.recv_queue);
        if (skbuff* frame = exchange(unit.pending_frame, nullptr))
            kfree_skb(*frame);
        dev = exchange(unit.iface_dev, nullptr);
        if (dev)
            dev->priv = nullptr; // whoever still holds the device finds no unit behind it
    }
    if (dev) {
        // Channels may disconnect while this sleeps on the lock; the record stays until both have finished.
        rtnl_guard configuration;
        dev_close(*dev);
        unregister_netdevice(*dev);
    }
    // Set only once the device is gone. A last channel that disconnects during the sleep above
    // brings the count to 0 but sees destroyed still false and frees nothing; the call below then
    // does it.
    unit.destroyed = true;
    free_unit_if_done(unit);
}

void ppp_channel_destroy(ppp_channel_entry& entry)
{
    skb_queue_purge(entry.endpoint.xmit_queue);
    skb_queue_purge(entry.endpoint.recv_queue);
    entry.~ppp_channel_entry();
    kfree(&entry);
}

} // namespace

void ppp_endpoint_hold(ppp_endpoint& endpoint)
{
    ++endpoint.refcount;
}

// The last put destroys the endpoint, so the caller must not use it afterwards. For a unit that
// can sleep on the configuration lock, so the last reference must be dropped where sleeping is
// allowed.
void ppp_endpoint_put(ppp_endpoint& endpoint)
{
    if (--endpoint.refcount != 0)
        return;
    switch (endpoint.kind) {
    case ppp_kind::unit:
        ppp_unit_destroy(unit_of(endpoint));
        break;
    case ppp_kind::channel:
        ppp_channel_destroy(entry_of(endpoint));
        break;
    }
}

ppp_unit* ppp_unit_find(int number)
{
    for (ppp_endpoint& endpoint : all_ppp_units)
        if (endpoint.index == number)
            return &unit_of(endpoint);
    return nullptr;
}

ppp_channel_entry* ppp_channel_lookup(int number)
{
    for (ppp_endpoint& endpoint : all_channels)
        if (endpoint.index == number)
            return &entry_of(endpoint);
    return nullptr;
}

// A number of zero or more asks for exactly that unit and gives -EEXIST if it is taken; a negative
// one takes the lowest free number. created is written only on success.
int ppp_unit_create(int number, ppp_unit*& created)
{
    ppp_endpoint* stop = nullptr;
    int last = -1;
    // One pass finds both the number and the place in the sorted list. With units 0, 1 and 3 and a
    // negative request, last is 1 when unit 3 is reached; 3 > 2 makes it the stop and the new
    // number 2. With no gap, stop stays null and the unit goes to the end. The caller must keep
    // the list unchanged until the return, since stop is used after steps that can sleep.
    for (ppp_endpoint& endpoint : all_ppp_units) {
        if (number >= 0) {
            if (endpoint.index == number)
                return -EEXIST;
            if (endpoint.index > number) {
                stop = &endpoint;
                break;
            }
        } else if (endpoint.index > last + 1) {
            stop = &endpoint;
            break;
        }
        last = endpoint.index;
    }
    if (number < 0)
        number = last + 1;

    auto* unit = kmalloc_object<ppp_unit>(MEM_KERNEL);
    auto* dev = kmalloc_object<netdevice>(MEM_KERNEL);
    if (!unit || !dev) {
        kfree(unit);
        kfree(dev);
        return -ENOMEM;
    }
    unit->endpoint.index = number;
    snprintf(unit->name, sizeof unit->name, "ppp%d", number);
    unit->iface_dev = dev;
    // The device keeps a name of its own: routes and buffers may hold it after the unit has gone.
    memcpy(dev->name, unit->name, sizeof dev->name);
    // The link to the unit and the setup hook must be in place before registration makes the
    // device visible to the rest of the system.
    dev->priv = unit;
    dev->init = ppp_net_setup;
    dev->new_style = true;

    int error;
    {
        rtnl_guard configuration;
        error = register_netdevice(*dev);
    }
    // The unit joins the list only further down, so a failure here has nothing to unlink.
    if (error) {
        printk(KERN_ERR "PPP: couldn't register device (%d)\n", error);
        kfree(dev);
        unit->~ppp_unit();
        kfree(unit);
        return error;
    }
    if (stop)
        all_ppp_units.insert_before(*stop, unit->endpoint);
    else
        all_ppp_units.push_back(unit->endpoint);
    created = unit;
    return 0;
}

int ppp_channel_connect(ppp_channel_entry& entry, int number)
{
    ppp_unit* unit = ppp_unit_find(number);
    if (!unit)
        return -ENXIO;
    bh_guard soft;
    // Tested under the guard because ppp_unregister_channel clears chan under one too. An entry
    // that is already connected gets -EINVAL, even for the same unit.
    if (entry.unit || !entry.chan)
        return -EINVAL;
    if (netdevice* dev = unit->iface_dev) {
        // The header room only ever grows here: a channel with hdrlen 6 raises it to 10, and a
        // later one with hdrlen 2 leaves it at 10.
        int wanted = entry.chan->hdrlen + 4;
        if (dev->hard_header_len < wanted)
            dev->hard_header_len = u16(wanted);
    }
    // ppp_unit_push sends through channels.first(), so the front place is what makes the newest
    // channel the one in use.
    unit->channels.push_front(entry);
    unit->channel_count++;
    entry.unit = unit;
    return 0;
}

int ppp_channel_disconnect(ppp_channel_entry& entry)
{
    ppp_unit* unit;
    {
        bh_guard soft;
        // The exchange under the guard lets only one caller take the link; a second one finds null
        // and gets -EINVAL.
        unit = exchange(entry.unit, nullptr);
        if (!unit)
            return -EINVAL;
        unit->channels.remove(entry);
        unit->channel_count--;
    }
    // If the unit was already destroyed and this was its last channel, the record is freed here,
    // so it is not used again below.
    free_unit_if_done(*unit);
    return 0;
}

int ppp_register_channel(ppp_channel& channel)
{
    auto* entry = kmalloc_object<ppp_channel_entry>(MEM_ATOMIC);
    if (!entry)
        return -ENOMEM;
    entry->chan = &channel;
    entry->endpoint.hdrlen = channel.hdrlen;
    channel.ppp = entry;
    // Numbers start at 1 and keep rising, so a channel that goes does not hand its number to the
    // next one.
    entry->endpoint.index = ++ppp_channel_counter;
    all_channels.push_front(entry->endpoint);
    return 0;
}

void ppp_unregister_channel(ppp_channel& channel)
{
    ppp_channel_entry* entry = exchange(channel.ppp, nullptr);
    if (!entry)
        return;
    {
        bh_guard soft;
        // Cleared before anything else is undone: from here on neither ppp_unit_push nor
        // ppp_channel_drain calls into the driver, although files may still hold the entry.
        entry->chan = nullptr;
    }
    ppp_channel_disconnect(*entry);
    // Sleepers are woken before the put at the end, which may free the entry together with its
    // wait queue.
    wake_queue_interruptible_all(entry->endpoint.read_wait);
    all_channels.remove(entry->endpoint);
    ppp_endpoint_put(entry->endpoint);
}

int ppp_unit_number(ppp_channel& channel)
{
    ppp_channel_entry* entry = channel.ppp;
    return entry && entry->unit ? entry->unit->endpoint.index : -ENXIO;
}

// One method per number, so find_compressor has at most one match. The entry keeps a pointer and
// no copy, so the descriptor must stay valid until it is unregistered.
int ppp_register_compressor(ppp_compressor& compressor)
{
    if (find_compressor(compressor.compress_proto))
        return -EEXIST;
    auto* entry = kmalloc_object<compressor_entry>(MEM_ATOMIC);
    if (!entry)
        return -ENOMEM;
    entry->compressor = &compressor;
    ppp_compressor_list.push_front(*entry);
    return 0;
}

void ppp_unregister_compressor(ppp_compressor& compressor)
{
    compressor_entry* entry = find_compressor(compressor.compress_proto);
    // The pointer is compared as well, so a method that was refused for a taken number cannot
    // remove the one that holds it.
    if (entry && entry->compressor == &compressor) {
        ppp_compressor_list.remove(*entry);
        kfree(entry);
    }
}

ppp_compressor* ppp_compressor_lookup(int number)
{
    compressor_entry* entry = find_compressor(number);
    return entry ? entry->compressor : nullptr;
}

// Takes no guard of its own; ppp_unit_destroy calls it with soft interrupts already held off.
void ppp_ccp_shutdown(ppp_unit& unit)
{
    unit.flags &= ~(SC_CCP_OPEN | SC_CCP_UP);
    unit.xmit_state &= ~SC_COMP_RUN;
    unit.recv_state &= ~SC_DECOMP_RUN;
    free_compressors(unit);
}

int ppp_unit_set_compression(ppp_unit& unit, unsigned long argument)
{
    constexpr u32 option_room = 32;
    ppp_option_data data;
    u8 options[option_room];
    if (copy_from_user(&data, user_ptr<const void>(argument), sizeof data))
        return -EFAULT;
    // Must come before the second copy, which would otherwise write past the 32 bytes of options.
    if (data.length > option_room)
        return -EINVAL;
    if (copy_from_user(options, user_ptr<const void>(data.ptr), data.length))
        return -EFAULT;
    // The option's second byte is its own length, including the type and length bytes. With
    // data.length 3, a value of 3 passes and 4 is refused. The test for fewer than 2 bytes comes
    // first because options[1] would not have been filled.
    if (data.length < 2 || options[1] < 2 || options[1] > data.length)
        return -EINVAL;
    ppp_compressor* method = ppp_compressor_lookup(options[0]);
    if (!method)
        return -EINVAL;

    int length = int(data.length);
    if (data.transmit) {
        {
            bh_guard soft;
            unit.xmit_state &= ~SC_COMP_RUN;
            if (void* state = exchange(unit.xmit_comp_state, nullptr))
                unit.xmit_compressor->comp_free(state);
        }
        // Called between the two guards, not inside one. If it fails, this direction is left with
        // a null state and ppp_unit_send_frame skips compression.
        void* state = method->comp_alloc(options, length);
        if (!state)
            return -ENOBUFS;
        bh_guard soft;
        // Method and state change under one guard, so the send path cannot pair a state with the
        // wrong method. SC_COMP_RUN stays clear, so attaching a method does not yet start it.
        unit.xmit_compressor = method;
        unit.xmit_comp_state = state;
    } else {
        {
            bh_guard soft;
            unit.recv_state &= ~SC_DECOMP_RUN;
            if (void* state = exchange(unit.recv_decomp_state, nullptr))
                unit.recv_decompressor->decomp_free(state);
        }
        void* state = method->decomp_alloc(options, length);
        if (!state)
            return -ENOBUFS;
        bh_guard soft;
        unit.recv_decompressor = method;
        unit.recv_decomp_state = state;
    }
    return 0;
}

int ppp_unit_set_vj_slots(ppp_unit& unit, int value)
{
    // Each half of value is a highest slot number, so the count is one more: 0x0007000F gives 8
    // receive and 16 transmit slots. A zero high half means 16 receive slots, so 15 alone gives 16
    // and 16.
    int receive = (value >> 16 & 0xFFFF) ? (value >> 16 & 0xFFFF) + 1 : 16;
    int transmit = (value & 0xFFFF) + 1;
    // Larger counts would leave a state without slots that the paths would index.
    if (receive > int(slhc_max_slots) || transmit > int(slhc_max_slots))
        return -EINVAL;
    slhc_state* vj = slhc_init(receive, transmit);
    if (!vj) {
        printk(KERN_ERR "PPP: no memory (VJ compressor)\n");
        return -ENOMEM;
    }
    bh_guard soft;
    // The new state was built first, so a failure above leaves the old one in use. The swap and
    // the free share a guard because the transmit path compresses with unit.vj.
    slhc_free(exchange(unit.vj, vj));
    return 0;
}
