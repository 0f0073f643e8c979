// Unframing on a serial line: bytes from the terminal are split at flags, unescaped, checked and handed to
// the generic layer one frame at a time. Runs of ordinary bytes are copied whole.
//
// A frame in progress carries over from one batch of bytes to the next. Any error tosses the frame, and
// only the next flag ends the tossing.

#include "async_line.h"

#include <kavro/core/log.h>
#include <kavro/net/ppp_fcs.h>

namespace {

constexpr size_t rx_headroom = 16;
constexpr size_t rx_extra = 22; // address, control, protocol, check and slack beyond the MRU
constexpr u8 lcp_configure_request = 1;
constexpr u8 lcp_configure_ack = 2;
constexpr u8 lcp_option_mru = 1;
constexpr u8 lcp_option_accm = 2;

u32 get_be32(const u8* at)
{
    return u32(at[0]) << 24 | u32(at[1]) << 16 | u32(at[2]) << 8 | at[3];
}

bool is_special(const ppp_async_line& line, u8 c)
{
    return c == ppp_escape || c == ppp_flag || (c < 0x20 && (line.rx_accm & (1u << c)));
}

void note_characters(ppp_async_line& line, span<const u8> bytes, const u8* errors)
{
    if ((line.rx_char_bits & SC_RCV_BITS) == SC_RCV_BITS)
        return;
    u32 seen = 0;
    for (size_t i = 0; i < bytes.size(); i++) {
        if (errors && errors[i])
            continue;
        u8 c = bytes[i];
        seen |= c & 0x80 ? SC_RCV_B7_1 : SC_RCV_B7_0;
        seen |= __builtin_parity(c) ? SC_RCV_ODDP : SC_RCV_EVNP;
    }
    line.rx_char_bits |= seen;
}

void toss(ppp_async_line& line, int code)
{
    line.rx_state |= ASYNC_RX_TOSS;
    ppp_input_error(line.chan, code);
}

void async_finish_frame(ppp_async_line& line)
{
    skb_ref frame = adopt_ref(exchange(line.rx_frame, nullptr));
    if ((line.rx_state & (ASYNC_RX_TOSS | ASYNC_RX_ESCAPE)) || !frame) {
        line.rx_state &= ~(ASYNC_RX_TOSS | ASYNC_RX_ESCAPE);
        return;
    }
    auto error = [&] {
        frame = nullptr;
        ppp_input_error(line.chan, 0);
    };
    if (frame->len < 3 || ppp_fcs(ppp_initial_fcs, frame->data, frame->len) != ppp_good_fcs)
        return error();
    skb_trim(*frame, frame->len - 2);
    u8* p = frame->data;
    if (p[0] == ppp_allstations && p[1] == ppp_ui) {
        if (frame->len < 3)
            return error();
        skb_pull(*frame, 2);
        p = frame->data;
    }
    if (p[0] & 1) {
        *skb_push(*frame, 1) = 0; // the protocol number came compressed
    } else {
        if (frame->len < 2)
            return error();
        if (frame_protocol_is(p, PPP_LCP))
            async_lcp_watch(line, frame->data, frame->len, lcp_direction::inbound);
    }
    ppp_input(line.chan, move(frame));
}

// Appends a run of ordinary bytes to the frame being received; false when the batch must stop.
bool take_run(ppp_async_line& line, const u8* run, size_t count)
{
    if (!line.rx_frame) {
        size_t headroom = rx_headroom;
        if (run[0] != ppp_allstations)
            headroom += run[0] & 1 ? 3 : 2;
        skb_ref frame = alloc_skb(line.mru + rx_extra + headroom, MEM_ATOMIC);
        if (!frame) {
            printk(KERN_ERR "PPPasync: no memory (input pkt)\n");
            toss(line, 0);
            return false;
        }
        skb_reserve(*frame, headroom);
        line.rx_frame = frame.detach();
    }
    skbuff& frame = *line.rx_frame;
    if (count > skb_tailroom(frame)) {
        toss(line, 1);
        return true;
    }
    u8* to = skb_put(frame, count);
    memcpy(to, run, count);
    if (line.rx_state & ASYNC_RX_ESCAPE) {
        to[0] ^= ppp_trans;
        line.rx_state &= ~ASYNC_RX_ESCAPE;
    }
    return true;
}

} // namespace

void async_receive_bytes(ppp_async_line& line, span<const u8> bytes, const u8* errors)
{
    note_characters(line, bytes, errors);
    const u8* at = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        size_t n = 0;
        if ((line.rx_state & ASYNC_RX_ESCAPE) && at[0] == ppp_escape)
            n = 1;
        else
            while (n < left && !is_special(line, at[n]))
                n++;

        bool tossing = line.rx_state & ASYNC_RX_TOSS;
        const u8* bad = nullptr;
        if (errors && !tossing)
            for (size_t i = 0; i < n && !bad; i++)
                if (errors[i])
                    bad = &errors[i];
        if (bad)
            toss(line, *bad);
        else if (n > 0 && !tossing && !take_run(line, at, n))
            return;

        if (n == left)
            return;
        u8 c = at[n];
        if (c == ppp_flag)
            async_finish_frame(line);
        else if (c == ppp_escape)
            line.rx_state |= ASYNC_RX_ESCAPE;
        at += n + 1;
        if (errors)
            errors += n + 1;
        left -= n + 1;
    }
}

void async_lcp_watch(ppp_async_line& line, const u8* frame, size_t length, lcp_direction direction)
{
    // The LCP packet follows the protocol number.
    if (length < 2 + 4)
        return;
    const u8* packet = frame + 2;
    size_t available = length - 2;
    u8 code = packet[0];
    size_t packet_length = size_t(packet[2]) << 8 | packet[3];
    if ((code != lcp_configure_request && code != lcp_configure_ack) || packet_length > available ||
        packet_length < 4)
        return;

    bool inbound = direction == lcp_direction::inbound;
    int fcs = ppp_fcs(ppp_initial_fcs, packet + 1, packet_length - 1);
    if (code == lcp_configure_request) {
        if (!inbound)
            line.lcp_req_fcs = fcs;
        return;
    }
    if (inbound) {
        // Only an ack that echoes the request we sent last tells what the peer agreed to.
        bool echoes = fcs == line.lcp_req_fcs;
        line.lcp_req_fcs = -1;
        if (!echoes)
            return;
    }

    const u8* option = packet + 4;
    size_t left = packet_length - 4;
    while (left >= 2) {
        size_t option_length = option[1];
        if (option_length < 2 || option_length > left)
            break;
        if (option[0] == lcp_option_mru && option_length >= 4) {
            int mru = option[2] << 8 | option[3];
            if (inbound)
                line.mru = mru;
            else
                line.chan.mtu = mru;
        } else if (option[0] == lcp_option_accm && option_length >= 6) {
            u32 map = get_be32(option + 2);
            if (inbound)
                line.rx_accm = map;
            else
                line.tx_accm[0] = map;
        }
        option += option_length;
        left -= option_length;
    }
}
