// The PPP device file: the daemon attaches it to a unit or a channel, reads and writes control frames
// through it, and configures what it is attached to.
//
// A file holds one reference on what it is attached to, and so does every task inside a read or write, so
// that a detach, a close or a discipline change under a sleeper frees nothing that it still uses.

#include "ppp_unit.h"

#include <asm/uaccess.h>
#include <kavro/abi/capability.h>
#include <kavro/abi/poll.h>
#include <kavro/core/capability.h>
#include <kavro/core/initcall.h>
#include <kavro/core/log.h>
#include <kavro/core/task.h>
#include <kavro/core/timer.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/file.h>
#include <kavro/vfs/poll.h>

namespace {

// A held reference to what a file or a channel leads to.
class endpoint_ref : pinned {
public:
    // Takes its own reference on a non-null endpoint. A null one is accepted and stays null, so
    // callers test get() once and need no separate path.
    explicit endpoint_ref(ppp_endpoint* endpoint) : endpoint_(endpoint)
    {
        if (endpoint_)
            ppp_endpoint_hold(*endpoint_);
    }
    // May drop the last reference and so destroy the endpoint; nothing may use the pointer from
    // get() after this scope.
    ~endpoint_ref()
    {
        if (endpoint_)
            ppp_endpoint_put(*endpoint_);
    }
    ppp_endpoint* get() const { return endpoint_; }

private:
    ppp_endpoint* endpoint_;
};

// Lends the pointer without a reference. It is null until an ioctl attaches the file, and again
// after a detach.
ppp_endpoint* attached(file& file)
{
    return static_cast<ppp_endpoint*>(file.private_data);
}

// The field is cleared before the reference is dropped, so a release that follows a detach finds
// null and does not drop a second one.
void detach(file& file)
{
    if (auto* endpoint = static_cast<ppp_endpoint*>(exchange(file.private_data, nullptr)))
        ppp_endpoint_put(*endpoint);
}

int get_int(int& value, unsigned long argument)
{
    return get_user(value, user_ptr<const int>(argument));
}

int put_int(int value, unsigned long argument)
{
    return put_user(value, user_ptr<int>(argument));
}

// The kind is tested first because entry_of is a plain cast and would misread a unit. The entry
// itself outlives its driver; only its chan pointer turns null.
bool channel_gone(ppp_endpoint& endpoint)
{
    return endpoint.kind == ppp_kind::channel && !entry_of(endpoint).chan;
}

// The capability is checked here and not again by the reads, writes and ioctls that follow. The
// file starts attached to nothing.
int ppp_devfile_open(inode&, file& file)
{
    if (!capable(capability::net_admin))
        return -EPERM;
    file.private_data = nullptr;
    return 0;
}

int ppp_devfile_release(inode&, file& file)
{
    detach(file);
    return 0;
}

ssize_t ppp_devfile_read(file& file, user_ptr<char> buffer, size_t count, loff_t&)
{
    // The read may sleep. This reference keeps the endpoint alive even if another task detaches
    // the file meanwhile.
    endpoint_ref held(attached(file));
    return held.get() ? ppp_endpoint_read(*held.get(), file, buffer, count, false) : -ENXIO;
}

ssize_t ppp_devfile_write(file& file, user_ptr<const char> buffer, size_t count, loff_t&)
{
    endpoint_ref held(attached(file));
    return held.get() ? ppp_endpoint_write(*held.get(), buffer, count) : -ENXIO;
}

unsigned endpoint_poll(ppp_endpoint& endpoint, file& file, poll_table* table)
{
    // The wait queue is registered before the receive queue is tested, so a frame that arrives
    // between the two steps still wakes the poller.
    poll_wait(file, endpoint.read_wait, table);
    unsigned events = POLLOUT;
    if (!skb_queue_empty(endpoint.recv_queue))
        events |= POLLIN | POLLRDNORM;
    return events;
}

unsigned ppp_devfile_poll(file& file, poll_table* table)
{
    ppp_endpoint* endpoint = attached(file);
    if (!endpoint)
        return 0;
    unsigned events = endpoint_poll(*endpoint, file, table);
    if (channel_gone(*endpoint))
        events |= POLLHUP;
    return events;
}

// Shares an existing endpoint: the file gets a reference of its own, which detach later gives
// back. A null endpoint means that the number was not found.
int attach_to(file& file, ppp_endpoint* endpoint)
{
    if (!endpoint)
        return -ENXIO;
    ppp_endpoint_hold(*endpoint);
    file.private_data = endpoint;
    return 0;
}

// Handles the requests that make sense before the file leads anywhere. A file that is already
// attached never gets here, so an attach cannot overwrite a reference that it still holds.
int unattached_ioctl(file& file, unsigned request, unsigned long argument)
{
    int number;
    switch (request) {
    case PPP_IOC_NEW_UNIT: {
        if (get_int(number, argument))
            return -EFAULT;
        ppp_unit* unit;
        if (int error = ppp_unit_create(number, unit))
            return error;
        // The endpoint's count starts at 1, so no hold is needed here. If writing the number back
        // fails, the file stays attached and its release still drops the unit.
        file.private_data = &unit->endpoint; // takes the unit's first reference
        return put_int(unit->endpoint.index, argument);
    }
    case PPP_IOC_ATTACH_UNIT:
        if (get_int(number, argument))
            return -EFAULT;
        return attach_to(file, ppp_unit_find(number) ? &ppp_unit_find(number)->endpoint : nullptr);
    case PPP_IOC_ATTACH_CHANNEL:
        if (get_int(number, argument))
            return -EFAULT;
        return attach_to(file, ppp_channel_lookup(number) ? &ppp_channel_lookup(number)->endpoint : nullptr);
    default:
        return -ENOTTY;
    }
}

int channel_file_ioctl(file& file, ppp_channel_entry& entry, unsigned request, unsigned long argument)
{
    int number;
    switch (request) {
    case PPP_IOC_CONNECT:
        if (get_int(number, argument))
            return -EFAULT;
        return ppp_channel_connect(entry, number);
    case PPP_IOC_DISCONNECT:
        return ppp_channel_disconnect(entry);
    case PPP_IOC_DETACH:
        // The entry stays valid until the ioctl returns, since ppp_devfile_ioctl holds a second
        // reference around this call.
        detach(file);
        return 0;
    default: {
        // The driver reads its argument itself, where a page fault can still be served.
        ppp_channel* chan = entry.chan;
        // The entry can outlast the driver, and a driver need not have an ioctl; either case makes
        // the request unknown.
        if (!chan || !chan->ops->ioctl)
            return -ENOTTY;
        return chan->ops->ioctl(*chan, request, argument);
    }
    }
}

// Reads or sets how one network protocol is treated. The record is copied in for both requests,
// since even a query names its protocol there.
int np_request(ppp_unit& unit, unsigned request, unsigned long argument)
{
    npioctl record;
    if (copy_from_user(&record, user_ptr<const void>(argument), sizeof record))
        return -EFAULT;
    int index = ppp_np_index(u16(record.protocol));
    // The index was looked up from the low 16 bits only, so the full value is checked too: 0x10021
    // would otherwise pass as 0x0021, which is IP.
    if (index < 0 || record.protocol > 0xFFFF)
        return -EINVAL;
    if (request == PPP_IOC_GET_NPMODE) {
        record.mode = unit.np_mode[index];
        return copy_to_user(user_ptr<void>(argument), &record, sizeof record) ? -EFAULT : 0;
    }
    unit.np_mode[index] = record.mode;
    // The new mode may let packets through, so the interface's queue is started again. There is no
    // interface while the unit is being destroyed.
    if (unit.iface_dev)
        netif_wake_queue(*unit.iface_dev);
    return 0;
}

int unit_file_ioctl(file& file, ppp_unit& unit, unsigned request, unsigned long argument)
{
    int value;
    switch (request) {
    case PPP_IOC_SET_MRU:
        if (get_int(value, argument))
            return -EFAULT;
        unit.mru = value;
        return 0;
    case PPP_IOC_SET_FLAGS: {
        if (get_int(value, argument))
            return -EFAULT;
        // Flags and compression state are also used by the frame paths, so soft interrupts stay
        // off from the test to the store.
        bh_guard soft;
        // Only a change of SC_CCP_OPEN from set to clear shuts compression down; setting it again,
        // or clearing it when it is already clear, does not.
        if ((unit.flags & SC_CCP_OPEN) && !(u32(value) & SC_CCP_OPEN))
            ppp_ccp_shutdown(unit);
        // Bits outside SC_UNIT_FLAGS are dropped silently. The run and error bits are kept apart
        // in xmit_state and recv_state, and are merged in only when the flags are read.
        unit.flags = u32(value) & SC_UNIT_FLAGS;
        return 0;
    }
    case PPP_IOC_GET_FLAGS:
        return put_int(int(unit.flags | unit.xmit_state | unit.recv_state), argument);
    case PPP_IOC_SET_COMPRESS:
        return ppp_unit_set_compression(unit, argument);
    case PPP_IOC_GET_UNIT:
        return put_int(unit.endpoint.index, argument);
    case PPP_IOC_SET_DEBUG:
        if (get_int(value, argument))
            return -EFAULT;
        unit.debug = value;
        return 0;
    case PPP_IOC_GET_DEBUG:
        return put_int(unit.debug, argument);
    case PPP_IOC_GET_IDLE: {
        // Whole seconds, rounded down: with HZ at 100, 250 ticks give 2. Received control frames
        // do not restart the receive time, as only network protocols update it.
        ppp_idle idle = {(jiffies - unit.last_xmit_time) / HZ, (jiffies - unit.last_recv_time) / HZ};
        return copy_to_user(user_ptr<void>(argument), &idle, sizeof idle) ? -EFAULT : 0;
    }
    case PPP_IOC_SET_VJ_SLOTS:
        if (get_int(value, argument))
            return -EFAULT;
        return ppp_unit_set_vj_slots(unit, value);
    case PPP_IOC_SET_NPMODE:
    case PPP_IOC_GET_NPMODE:
        return np_request(unit, request, argument);
    case PPP_IOC_DETACH:
        detach(file);
        return 0;
    default:
        return -ENOTTY;
    }
}

int ppp_devfile_ioctl(inode&, file& file, unsigned request, unsigned long argument)
{
    ppp_endpoint* endpoint = attached(file);
    if (!endpoint)
        return unattached_ioctl(file, request, argument);
    // Keeps the endpoint alive through the handler, which may itself detach the file and drop the
    // file's reference.
    endpoint_ref held(endpoint);
    switch (endpoint->kind) {
    case ppp_kind::unit:
        return unit_file_ioctl(file, unit_of(*endpoint), request, argument);
    case ppp_kind::channel:
        return channel_file_ioctl(file, entry_of(*endpoint), request, argument);
    }
    printk(KERN_ERR "PPP: not interface or channel??\n");
    return -EINVAL;
}

constinit const file_operations ppp_devfile_ops = {
    .read = ppp_devfile_read,
    .write = ppp_devfile_write,
    .poll = ppp_devfile_poll,
    .ioctl = ppp_devfile_ioctl,
    .open = ppp_devfile_open,
    .release = ppp_devfile_release,
};

} // namespace

// Gives one whole frame for each read, and sleeps until there is one unless the file is
// nonblocking. With gone_is_error set, a channel whose driver has left ends the wait with -ENXIO.
ssize_t ppp_endpoint_read(ppp_endpoint& endpoint, file& file, user_ptr<char> buffer, size_t count,
                          bool gone_is_error)
{
    skb_ref frame;
    for (;;) {
        // The queue is tried before anything else, so frames that are already waiting are
        // delivered even if the channel has gone or a signal is pending.
        frame = skb_dequeue(endpoint.recv_queue);
        if (frame)
            break;
        if (gone_is_error && channel_gone(endpoint))
            return -ENXIO;
        if (is_nonblocking(file))
            return -EAGAIN;
        if (signal_pending())
            return -ERESTARTSYS;
        int error = wait_until_interruptible(endpoint.read_wait, [&] {
            // Must cover each event that the loop acts on, or the sleeper would miss it. Another
            // reader may take the frame first, so the loop dequeues again after waking.
            return !skb_queue_empty(endpoint.recv_queue) || (gone_is_error && channel_gone(endpoint));
        });
        if (error)
            return error;
    }
    // The frame has already left the queue, so a buffer that is too small loses it: 100 bytes of
    // room for a 120-byte frame gives -EOVERFLOW, and the next read gets the next frame.
    if (frame->len > count)
        return -EOVERFLOW;
    if (copy_to_user(buffer, frame->data, frame->len))
        return -EFAULT;
    return frame->len;
}

ssize_t ppp_endpoint_write(ppp_endpoint& endpoint, user_ptr<const char> buffer, size_t count)
{
    // Every frame needs its protocol number.
    if (count < 2)
        return -EINVAL;
    skb_ref frame = alloc_skb(count + endpoint.hdrlen, MEM_KERNEL);
    if (!frame)
        return -ENOMEM;
    // Leaves hdrlen bytes free in front, so that headers can be put before the frame without
    // copying it.
    skb_reserve(*frame, endpoint.hdrlen);
    if (copy_from_user(skb_put(*frame, count), buffer, count))
        return -EFAULT;
    // The frame is queued only once it is fully copied, so a fault leaves nothing behind. Sending
    // goes through the queue to keep the order of earlier writes.
    skb_queue_tail(endpoint.xmit_queue, move(frame));
    switch (endpoint.kind) {
    case ppp_kind::unit:
        ppp_unit_xmit_run(unit_of(endpoint), false);
        break;
    case ppp_kind::channel:
        ppp_channel_drain(entry_of(endpoint));
        break;
    }
    // Tells that the frame was accepted, not that it was sent; it may still wait in the queue.
    return count;
}

ssize_t ppp_channel_read(ppp_channel& channel, file& file, user_ptr<char> buffer, size_t count)
{
    endpoint_ref held(channel.ppp ? &channel.ppp->endpoint : nullptr);
    // The channel may be gone once this sleeps: only the held entry is used.
    return held.get() ? ppp_endpoint_read(*held.get(), file, buffer, count, true) : -ENXIO;
}

ssize_t ppp_channel_write(ppp_channel& channel, user_ptr<const char> buffer, size_t count)
{
    // A channel that is not registered has no entry, which gives -ENXIO.
    endpoint_ref held(channel.ppp ? &channel.ppp->endpoint : nullptr);
    return held.get() ? ppp_endpoint_write(*held.get(), buffer, count) : -ENXIO;
}

unsigned ppp_channel_poll(ppp_channel& channel, file& file, poll_table* table)
{
    return channel.ppp ? endpoint_poll(channel.ppp->endpoint, file, table) : POLLOUT;
}

// Requests that come through the channel's driver, not through the device file. Here a detach
// parts the channel from its unit, and an attach connects it to the unit with that number.
int ppp_channel_ioctl(ppp_channel& channel, unsigned request, unsigned long argument)
{
    ppp_channel_entry* entry = channel.ppp;
    if (!entry)
        return -EINVAL;
    int number;
    switch (request) {
    case PPP_IOC_DETACH:
        return ppp_channel_disconnect(*entry);
    case PPP_IOC_ATTACH_UNIT:
        if (get_int(number, argument))
            return -ENOTTY;
        return ppp_channel_connect(*entry, number);
    default:
        return -ENOTTY;
    }
}

BOOT_CODE void ppp_generic_init()
{
    printk(KERN_INFO "PPP generic driver version 2.4.1\n");
    // A failed registration is only logged, and the boot goes on without the device file.
    if (int error = register_chrdev(ppp_major, "ppp", ppp_devfile_ops))
        printk(KERN_ERR "failed to register PPP device (%d)\n", error);
}
INITCALL(ppp_generic_init);

// Units or channels that remain are reported, but the device is unregistered all the same.
void ppp_generic_exit()
{
    if (!all_ppp_units.empty() || !all_channels.empty())
        printk(KERN_ERR "PPP: removing module but units remain!\n");
    if (unregister_chrdev(ppp_major, "ppp"))
        printk(KERN_ERR "PPP: failed to unregister PPP device\n");
}
