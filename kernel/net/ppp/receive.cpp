// The way into a PPP unit: frames from a channel driver are decompressed, their TCP/IP headers rebuilt,
// and given to the stack; control frames wait for the daemon's read.
//
// Runs wherever the driver delivers, with soft interrupts held off. A frame that cannot be handled is
// freed, counted as a receive error, and puts the header decompressor back into toss mode.

#include "protocols.h"

#include <kavro/core/log.h>
#include <kavro/core/timer.h>

namespace {

constexpr size_t vj_room = slhc_max_growth;
// Of these 144 bytes, 18 become headroom, which leaves 126 behind the copied frame for the header
// to grow into.
constexpr size_t vj_copy_extra = 144;
constexpr size_t vj_copy_headroom = 18;
constexpr size_t decompress_headroom = 16;

// A lost or damaged frame breaks the chain of differences that VJ headers are built on, so the
// decompressor must discard compressed headers until it can synchronise again.
void ppp_unit_rx_error(ppp_unit& unit)
{
    unit.stats.rx_errors++;
    slhc_toss(unit.vj);
}

void log_vj_failure(const skbuff& frame)
{
    printk(KERN_DEBUG "PPP: VJ decompression error\n");
    printk(KERN_DEBUG "PPP: len = %d data =", int(frame.len));
    for (u32 i = 0; i < frame.len && i < 16; i++)
        printk(" %.2x", frame.data[i]);
    printk("\n");
}

// Returns the decompressed frame, or the one it was given if that was not compressed or could not
// be decompressed. The caller must have checked that a decompressor is set and running.
skb_ref ppp_decompress_frame(skb_ref frame, ppp_unit& unit)
{
    u16 protocol = ppp_protocol_of(*frame);
    ppp_compressor& method = *unit.recv_decompressor;
    // The methods expect the address and control bytes too, so they are given the frame from 2
    // bytes before its protocol number. Without that headroom they cannot be called.
    bool whole_header = skb_headroom(*frame) >= 2;
    if (protocol != PPP_COMP) {
        // The decompressor also sees frames that came uncompressed, so that its history keeps step
        // with the sender's.
        if (method.incomp && whole_header)
            method.incomp(unit.recv_decomp_state, frame->data - 2, int(frame->len) + 2);
        return frame;
    }
    // The 4 extra bytes hold address, control and protocol. An mru of 1500 allows 1504 bytes of
    // output after 16 of headroom.
    skb_ref out = whole_header ? alloc_skb(decompress_headroom + unit.mru + 4, MEM_ATOMIC) : nullptr;
    if (!out) {
        printk(KERN_ERR "ppp_decompress_frame: no memory\n");
    } else {
        skb_reserve(*out, decompress_headroom);
        int length = method.decompress(unit.recv_decomp_state, frame->data - 2, int(frame->len) + 2,
                                       out->data, unit.mru + 4);
        if (length >= 2 && size_t(length) <= skb_tailroom(*out)) {
            skb_put(*out, length);
            // Drops address and control, so that the frame begins with its protocol number again.
            // An output of 2 or 3 bytes leaves less than a protocol number, which the caller
            // rejects.
            skb_pull(*out, 2);
            return out;
        }
        if (length == ppp_decompress_fatal)
            unit.recv_state |= SC_DC_FERROR;
    }
    // The frame goes to the daemon as it came, and decompression waits for a reset.
    unit.recv_state |= SC_DC_ERROR;
    ppp_unit_rx_error(unit);
    return frame;
}

// Rebuilds the TCP/IP header in place, which makes the frame longer, so tailroom is needed first.
// May replace the caller's frame with a roomier copy, even when it then fails.
bool vj_expand(ppp_unit& unit, skb_ref& frame)
{
    if (skb_tailroom(*frame) < vj_room) {
        skb_ref bigger = alloc_skb(frame->len + vj_copy_extra, MEM_ATOMIC);
        if (!bigger) {
            printk(KERN_ERR "PPP: no memory (VJ decomp)\n");
            return false;
        }
        skb_reserve(*bigger, vj_copy_headroom);
        memcpy(skb_put(*bigger, frame->len), frame->data, frame->len);
        frame = move(bigger);
    }
    size_t length = slhc_uncompress(*unit.vj, frame->data + 2, frame->len - 2);
    if (length == 0) {
        log_vj_failure(*frame);
        return false;
    }
    size_t wanted = length + 2;
    // The bytes are already written, and only the frame's length is adjusted. If 41 bytes after
    // the protocol become 80, wanted is 82 against 43, and skb_put adds 39.
    if (wanted > frame->len)
        skb_put(*frame, wanted - frame->len);
    else
        skb_trim(*frame, wanted);
    put_ppp_protocol(frame->data, PPP_IP);
    return true;
}

void ppp_unit_receive_plain(ppp_unit& unit, skb_ref frame)
{
    // After an error, compressed frames skip this step and reach the daemon unchanged, until CCP
    // clears the error bits.
    if (unit.recv_decomp_state &&
        (unit.recv_state & (SC_DECOMP_RUN | SC_DC_ERROR | SC_DC_FERROR)) == SC_DECOMP_RUN)
        frame = ppp_decompress_frame(move(frame), unit);
    if (frame->len < 2)
        return ppp_unit_rx_error(unit);

    // Read only now, because decompression reveals the real protocol number.
    u16 protocol = ppp_protocol_of(*frame);
    auto error = [&unit] { ppp_unit_rx_error(unit); };
    switch (protocol) {
    case PPP_VJC_UNCOMP:
        if (!unit.vj || (unit.flags & SC_REJ_COMP_TCP))
            return error();
        // Saves the full header as the base for later compressed ones; 0 means that it was not
        // usable. The packet then goes on as plain IP.
        if (slhc_remember(*unit.vj, frame->data + 2, frame->len - 2) == 0) {
            printk(KERN_ERR "PPP: VJ uncompressed error\n");
            return error();
        }
        put_ppp_protocol(frame->data, PPP_IP);
        protocol = PPP_IP;
        break;
    case PPP_VJC_COMP:
        // The order matters: vj_expand uses unit.vj without testing it.
        if (!unit.vj || (unit.flags & SC_REJ_COMP_TCP) || !vj_expand(unit, frame))
            return error();
        protocol = PPP_IP;
        break;
    case PPP_CCP:
        ppp_ccp_watch(unit, *frame, ccp_direction::inbound);
        break;
    }

    unit.stats.rx_packets++;
    unit.stats.rx_bytes += frame->len - 2;
    int index = ppp_np_index(protocol);
    // No network protocol, so the frame goes to the daemon with its protocol number still in
    // front. CCP frames that were watched above end here as well.
    if (index < 0) {
        ppp_queue_for_reader(unit.endpoint, move(frame));
        return;
    }
    unit.last_recv_time = jiffies;
    netdevice* dev = unit.iface_dev;
    // The packet is freed without an error, though it is already in the packet and byte counts.
    if (!dev || !netif_is_up(*dev) || unit.np_mode[index] != NPMODE_PASS)
        return;
    skb_pull(*frame, 2);
    frame->protocol = ppp_np_table[index].received_as;
    frame->dev = dev;
    frame->link_header = frame->data;
    frame->network_header = frame->data;
    netif_rx(move(frame));
}

void ppp_unit_receive_frame(ppp_unit& unit, skb_ref frame)
{
    if (frame->len >= 2)
        return ppp_unit_receive_plain(unit, move(frame));
    // An empty frame is the marker from ppp_input_error and counts as a plain receive error; a
    // single byte is also a length error.
    if (frame->len == 1)
        unit.stats.rx_length_errors++;
    ppp_unit_rx_error(unit);
}

u16 get16(const u8* at)
{
    return u16(at[0] << 8 | at[1]);
}

} // namespace

void ppp_queue_for_reader(ppp_endpoint& endpoint, skb_ref skb)
{
    skb_queue_tail(endpoint.recv_queue, move(skb));
    // The oldest frames give way, so a daemon that does not read cannot make the queue grow: a
    // 33rd frame pushes out the first.
    while (endpoint.recv_queue.qlen > ppp_queue_limit)
        skb_ref oldest = skb_dequeue(endpoint.recv_queue);
    wake_queue_interruptible_all(endpoint.read_wait);
}

void ppp_input(ppp_channel& channel, skb_ref skb)
{
    ppp_channel_entry* entry = channel.ppp;
    if (!entry || !skb || skb->len == 0)
        return;
    bh_guard soft;
    // A single byte cannot hold a protocol number; 0 stands in, so that nothing past the frame's
    // end is read.
    u16 protocol = skb->len >= 2 ? ppp_protocol_of(*skb) : 0;
    // The unit is tested first, since the code below dereferences it. Until the channel is
    // connected, each frame goes to the channel's own reader.
    if (!entry->unit || protocol == PPP_LCP || protocol == PPP_CCPFRAG) {
        ppp_queue_for_reader(entry->endpoint, move(skb));
        return;
    }
    if (entry->unit->iface_dev)
        ppp_unit_receive_frame(*entry->unit, move(skb));
}

void ppp_input_error(ppp_channel& channel, int code)
{
    ppp_channel_entry* entry = channel.ppp;
    if (!entry || !entry->unit)
        return;
    bh_guard soft;
    // An empty frame carries the error down the normal receive path, which counts it and tosses
    // the header decompressor. If none can be allocated, the error goes uncounted.
    skb_ref marker = alloc_skb(0, MEM_ATOMIC);
    if (!marker)
        return;
    marker->control_block.as<int>() = code;
    if (entry->unit->iface_dev)
        ppp_unit_receive_frame(*entry->unit, move(marker));
}

// Follows the daemon's CCP negotiation as it passes and switches the compressors to match. The
// frame itself is left unchanged.
void ppp_ccp_watch(ppp_unit& unit, const skbuff& skb, ccp_direction direction)
{
    constexpr u8 configure_request = 1, configure_ack = 2, terminate_request = 5, terminate_ack = 6,
                 reset_ack = 15;
    // Two bytes of protocol and four of CCP header: code, identifier and a 16-bit length.
    if (skb.len < 6)
        return;
    const u8* frame = skb.data;
    size_t length = get16(frame + 4);
    // The length counts from the code byte, so a 12-byte frame may claim 10 at most. A smaller
    // claim is accepted, and the rest is ignored.
    if (length > skb.len - 2)
        return;
    bool inbound = direction == ccp_direction::inbound;
    switch (frame[2]) {
    case configure_request:
    case terminate_request:
    case terminate_ack:
        if (inbound)
            unit.recv_state &= ~SC_DECOMP_RUN;
        else
            unit.xmit_state &= ~SC_COMP_RUN;
        break;
    case configure_ack: {
        if ((unit.flags & (SC_CCP_OPEN | SC_CCP_UP)) != SC_CCP_OPEN)
            break;
        if (length < 4 + 2)
            break;
        const u8* options = frame + 2 + 4;
        int option_length = int(length) - 4;
        // The first option's own length must fit: a CCP length of 10 leaves 6 bytes of options, so
        // an option that claims 7 is refused. The checks above ensure that options[1] lies inside
        // the frame.
        if (option_length < options[1])
            break;
        if (inbound) {
            if (unit.recv_decomp_state &&
                unit.recv_decompressor->decomp_init(unit.recv_decomp_state, options, option_length,
                                                    unit.endpoint.index, 0, unit.mru, unit.debug)) {
                unit.recv_state |= SC_DECOMP_RUN;
                unit.recv_state &= ~(SC_DC_ERROR | SC_DC_FERROR);
            }
        } else if (unit.xmit_comp_state &&
                   unit.xmit_compressor->comp_init(unit.xmit_comp_state, options, option_length,
                                                   unit.endpoint.index, 0, unit.debug)) {
            unit.xmit_state |= SC_COMP_RUN;
        }
        break;
    }
    case reset_ack:
        if (!(unit.flags & SC_CCP_UP))
            break;
        if (inbound) {
            if (unit.recv_decomp_state && (unit.recv_state & SC_DECOMP_RUN)) {
                unit.recv_decompressor->decomp_reset(unit.recv_decomp_state);
                // A reset clears the ordinary error only. SC_DC_FERROR stays and keeps
                // decompression off until a new configure-ack initialises the decompressor.
                unit.recv_state &= ~SC_DC_ERROR;
            }
        } else if (unit.xmit_comp_state && (unit.xmit_state & SC_COMP_RUN)) {
            unit.xmit_compressor->comp_reset(unit.xmit_comp_state);
        }
        break;
    }
}
