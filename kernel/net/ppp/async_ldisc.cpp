// Line discipline 3: a serial terminal becomes a PPP channel.
//
// The record lives from the discipline's open to its close, and its channel is registered for as long. The
// generic layer's entry for the channel may outlive it: tasks asleep in a read hold that entry, not this.

#include "async_line.h"

#include <asm/uaccess.h>
#include <kavro/abi/capability.h>
#include <kavro/abi/poll.h>
#include <kavro/abi/ppp.h>
#include <kavro/core/capability.h>
#include <kavro/core/initcall.h>
#include <kavro/core/log.h>
#include <kavro/memory/slab.h>
#include <kavro/tty/ldisc.h>
#include <kavro/tty/tty.h>

namespace {

constexpr u32 channel_flag_mask = ~SC_RCV_BITS;

ppp_async_line* line_of(tty& terminal)
{
    return static_cast<ppp_async_line*>(terminal.disc_data);
}

int get_int(int& value, unsigned long argument)
{
    return get_user(value, user_ptr<const int>(argument));
}

int put_int(int value, unsigned long argument)
{
    return put_user(value, user_ptr<int>(argument));
}

template <typename T>
void set_under_bh(T& field, T value)
{
    bh_guard soft;
    field = value;
}

int async_chan_ioctl(ppp_channel& channel, unsigned request, unsigned long argument)
{
    auto& line = *static_cast<ppp_async_line*>(channel.priv);
    int value;
    switch (request) {
    case PPP_IOC_GET_FLAGS:
        return put_int(int(line.flags | line.rx_char_bits), argument);
    case PPP_IOC_SET_FLAGS:
        if (get_int(value, argument))
            return -EFAULT;
        {
            bh_guard soft; // the framing reads these; the argument was fetched first, where faults are served
            line.flags = u32(value) & channel_flag_mask;
            line.rx_char_bits = u32(value) & SC_RCV_BITS;
        }
        return 0;
    case PPP_IOC_GET_ACCM:
        return put_int(int(line.tx_accm[0]), argument);
    case PPP_IOC_SET_ACCM:
        if (get_int(value, argument))
            return -EFAULT;
        set_under_bh(line.tx_accm[0], u32(value));
        return 0;
    case PPP_IOC_GET_RACCM:
        return put_int(int(line.rx_accm), argument);
    case PPP_IOC_SET_RACCM:
        if (get_int(value, argument))
            return -EFAULT;
        set_under_bh(line.rx_accm, u32(value));
        return 0;
    case PPP_IOC_GET_XACCM:
        return copy_to_user(user_ptr<void>(argument), line.tx_accm, sizeof line.tx_accm) ? -EFAULT : 0;
    case PPP_IOC_SET_XACCM: {
        u32 map[8];
        if (copy_from_user(map, user_ptr<const void>(argument), sizeof map))
            return -EFAULT;     // the map stays as it was
        map[2] &= ~0x40000000u; // 0x5E is never escaped,
        map[3] |= 0x60000000u;  // 0x7D and 0x7E always are
        bh_guard soft;
        memcpy(line.tx_accm, map, sizeof map);
        return 0;
    }
    case PPP_IOC_GET_MRU:
        return put_int(line.mru, argument);
    case PPP_IOC_SET_MRU:
        if (get_int(value, argument))
            return -EFAULT;
        set_under_bh(line.mru, value < ppp_default_mru ? ppp_default_mru : value);
        return 0;
    default:
        return -ENOTTY;
    }
}

constinit const ppp_channel_ops async_chan_ops = {
    .start_xmit = async_chan_start_xmit,
    .ioctl = async_chan_ioctl,
};

int async_ldisc_open(tty& terminal)
{
    auto* line = kmalloc_object<ppp_async_line>(MEM_KERNEL);
    if (!line)
        return -ENOMEM;
    line->terminal = &terminal;
    line->out_next = line->out_end = line->out_buf;
    line->last_frame_time = jiffies - async_flag_interval;
    line->chan.priv = line;
    line->chan.ops = &async_chan_ops;
    line->chan.mtu = ppp_default_mru;
    line->chan.hdrlen = 0;
    if (int error = ppp_register_channel(line->chan)) {
        kfree(line);
        return error;
    }
    terminal.disc_data = line;
    return 0;
}

void async_ldisc_close(tty& terminal)
{
    ppp_async_line* line;
    {
        irq_guard atomic;
        line = line_of(terminal);
        terminal.disc_data = nullptr;
    }
    if (!line)
        return;
    ppp_unregister_channel(line->chan);
    if (skbuff* frame = exchange(line->rx_frame, nullptr))
        kfree_skb(*frame);
    if (skbuff* frame = exchange(line->tx_frame, nullptr))
        kfree_skb(*frame);
    kfree(line);
}

ssize_t async_ldisc_read(tty& terminal, file& file, user_ptr<char> buffer, size_t count)
{
    ppp_async_line* line = line_of(terminal);
    return line ? ppp_channel_read(line->chan, file, buffer, count) : -ENXIO;
}

ssize_t async_ldisc_write(tty& terminal, file&, user_ptr<const char> buffer, size_t count)
{
    ppp_async_line* line = line_of(terminal);
    return line ? ppp_channel_write(line->chan, buffer, count) : -ENXIO;
}

unsigned async_ldisc_poll(tty& terminal, file& file, poll_table* table)
{
    unsigned events = POLLOUT;
    if (ppp_async_line* line = line_of(terminal))
        events |= ppp_channel_poll(line->chan, file, table);
    if (terminal.flags.has(tty_flag::other_closed) || tty_hung_up_p(file))
        events |= POLLHUP;
    return events;
}

void async_ldisc_receive(tty& terminal, span<const u8> bytes, const tty_char_status* statuses)
{
    ppp_async_line* line = line_of(terminal);
    if (!line)
        return;
    {
        bh_guard soft;
        static_assert(sizeof(tty_char_status) == 1);
        async_receive_bytes(*line, bytes, reinterpret_cast<const u8*>(statuses));
    }
    if (terminal.clear_flag(tty_flag::throttled) && terminal.ops().unthrottle)
        terminal.ops().unthrottle(terminal);
}

size_t async_ldisc_room(tty&)
{
    return 65535;
}

void async_ldisc_wakeup(tty& terminal)
{
    terminal.clear_flag(tty_flag::write_wakeup);
    ppp_async_line* line = line_of(terminal);
    if (line && async_push_output(*line))
        ppp_output_wakeup(line->chan);
}

bool is_channel_request(unsigned request)
{
    switch (request) {
    case PPP_IOC_GET_FLAGS:
    case PPP_IOC_SET_FLAGS:
    case PPP_IOC_GET_ACCM:
    case PPP_IOC_SET_ACCM:
    case PPP_IOC_GET_RACCM:
    case PPP_IOC_SET_RACCM:
    case PPP_IOC_GET_XACCM:
    case PPP_IOC_SET_XACCM:
    case PPP_IOC_GET_MRU:
    case PPP_IOC_SET_MRU:
        return true;
    default:
        return false;
    }
}

int async_ldisc_ioctl(tty& terminal, file& file, unsigned request, unsigned long argument)
{
    ppp_async_line* line = line_of(terminal);
    switch (request) {
    case PPP_IOC_GET_UNIT:
        if (!line)
            return -ENXIO;
        return put_int(ppp_unit_number(line->chan), argument);
    case TCGETS:
    case TCGETA:
        return n_tty_ioctl(terminal, file, request, argument);
    case TCFLSH:
        if (line && (argument == TCOFLUSH || argument == TCIOFLUSH))
            async_flush_output(*line);
        return n_tty_ioctl(terminal, file, request, argument);
    case FIONREAD:
        return put_int(0, argument);
    case PPP_IOC_ATTACH_UNIT:
        if (!capable(capability::net_admin))
            return -EPERM;
        return line ? ppp_channel_ioctl(line->chan, request, argument) : -ENXIO;
    default:
        if (!is_channel_request(request))
            return -ENOIOCTLCMD;
        if (!capable(capability::net_admin))
            return -EPERM;
        return line ? async_chan_ioctl(line->chan, request, argument) : -ENXIO;
    }
}

constinit const tty_ldisc ppp_async_ldisc = {
    .name = "ppp",
    .open = async_ldisc_open,
    .close = async_ldisc_close,
    .read = async_ldisc_read,
    .write = async_ldisc_write,
    .ioctl = async_ldisc_ioctl,
    .poll = async_ldisc_poll,
    .receive_buf = async_ldisc_receive,
    .receive_room = async_ldisc_room,
    .write_wakeup = async_ldisc_wakeup,
};

} // namespace

BOOT_CODE void ppp_async_register()
{
    if (int error = tty_register_ldisc(N_PPP, &ppp_async_ldisc))
        printk(KERN_ERR "PPP_async: error %d registering line disc.\n", error);
}
INITCALL(ppp_async_register);

void ppp_async_unregister()
{
    if (tty_register_ldisc(N_PPP, nullptr))
        printk(KERN_ERR "failed to unregister PPP line discipline\n");
}
