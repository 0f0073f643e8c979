// Framing on a serial line: frames from the generic layer are escaped, checked and flagged into a small
// buffer that goes to the terminal driver one chunk at a time.
//
// At most one frame is held, plus what is encoded of it. The terminal's write wake-up drives the rest. A
// pseudo terminal may call that wake-up from inside the write that the push makes: the nested call only
// notes it, and the push loop looks again.

#include "async_line.h"

#include <kavro/core/timer.h>
#include <kavro/net/ppp_fcs.h>
#include <kavro/tty/tty.h>

namespace {

constexpr size_t encode_room = 250; // an escaped byte and the frame's end always fit after this

bool is_lcp_frame(const skbuff& frame)
{
    return frame.len >= 3 && frame_protocol_is(frame.data, PPP_LCP) && frame.data[2] >= 1 &&
           frame.data[2] <= 7;
}

bool test_and_clear(u32& bits, u32 bit)
{
    irq_guard atomic;
    bool was = bits & bit;
    bits &= ~bit;
    return was;
}

class encoder {
public:
    encoder(ppp_async_line& line, bool lcp) : line_(line), lcp_(lcp), out_(line.out_buf) {}

    void put(u8 c)
    {
        bool escape = (lcp_ && c < 0x20) || (line_.tx_accm[c >> 5] & (1u << (c & 0x1F)));
        if (escape) {
            *out_++ = ppp_escape;
            c ^= ppp_trans;
        }
        *out_++ = c;
    }

    void put_checked(u8 c)
    {
        line_.tx_fcs = ppp_fcs_byte(line_.tx_fcs, c);
        put(c);
    }

    void put_raw(u8 c) { *out_++ = c; }
    size_t used() const { return out_ - line_.out_buf; }
    u8* end() const { return out_; }

private:
    ppp_async_line& line_;
    bool lcp_;
    u8* out_;
};

// Encodes what fits of the held frame; true when it is all encoded, and then freed.
bool async_encode_frame(ppp_async_line& line)
{
    skbuff& frame = *line.tx_frame;
    bool lcp = is_lcp_frame(frame);
    line.out_next = line.out_end = line.out_buf;
    encoder out(line, lcp);

    if (line.tx_pos == 0) {
        if (lcp)
            async_lcp_watch(line, frame.data, frame.len, lcp_direction::outbound);
        if (lcp || async_flag_interval == 0 || jiffies - line.last_frame_time >= async_flag_interval)
            out.put_raw(ppp_flag);
        line.last_frame_time = jiffies;
        line.tx_fcs = ppp_initial_fcs;
        if (lcp || !(line.flags & SC_COMP_AC)) {
            out.put_checked(ppp_allstations);
            out.put_checked(ppp_ui);
        }
    }

    while (line.tx_pos < frame.len && out.used() < encode_room) {
        u8 c = frame.data[line.tx_pos];
        if (line.tx_pos++ == 0 && c == 0 && (line.flags & SC_COMP_PROT) && !lcp)
            continue;
        out.put_checked(c);
    }
    if (line.tx_pos < frame.len) {
        line.out_end = out.end();
        return false;
    }

    u16 fcs = ~line.tx_fcs;
    out.put(u8(fcs));
    out.put(u8(fcs >> 8));
    out.put_raw(ppp_flag);
    line.out_end = out.end();
    kfree_skb(*exchange(line.tx_frame, nullptr));
    return true;
}

void drop_held_frame(ppp_async_line& line)
{
    if (skbuff* frame = exchange(line.tx_frame, nullptr))
        kfree_skb(*frame);
    test_and_clear(line.tx_bits, ASYNC_XMIT_FULL);
}

} // namespace

bool async_push_output(ppp_async_line& line)
{
    tty& terminal = *line.terminal;
    {
        irq_guard atomic;
        line.tx_bits |= ASYNC_XMIT_WAKEUP;
        if (line.tx_bits & ASYNC_XMIT_BUSY)
            return false; // the push that is under way will look again
        line.tx_bits |= ASYNC_XMIT_BUSY;
    }
    bh_guard soft;

    bool done = false;
    bool full = false;
    for (;;) {
        if (test_and_clear(line.tx_bits, ASYNC_XMIT_WAKEUP))
            full = false;
        if (!full && line.out_next < line.out_end) {
            terminal.set_flag(tty_flag::write_wakeup);
            size_t count = line.out_end - line.out_next;
            ssize_t sent = terminal.ops().write(terminal, tty_output(span<const u8>(line.out_next, count)));
            if (sent < 0) {
                // The line has failed: the frame goes, so that the generic layer moves on to the next.
                drop_held_frame(line);
                line.out_next = line.out_end = line.out_buf;
                done = true;
                break;
            }
            line.out_next += sent;
            full = size_t(sent) < count;
            continue;
        }
        if (line.out_next >= line.out_end && line.tx_frame) {
            if (async_encode_frame(line)) {
                test_and_clear(line.tx_bits, ASYNC_XMIT_FULL);
                done = true;
            }
            continue;
        }
        irq_guard atomic;
        if (!(line.tx_bits & ASYNC_XMIT_WAKEUP) && (full || !line.tx_frame))
            break;
    }
    test_and_clear(line.tx_bits, ASYNC_XMIT_BUSY);
    return done;
}

bool async_chan_start_xmit(ppp_channel& channel, skb_ref& skb)
{
    auto& line = *static_cast<ppp_async_line*>(channel.priv);
    async_push_output(line);
    {
        irq_guard atomic;
        if (line.tx_bits & ASYNC_XMIT_FULL)
            return false;
        line.tx_bits |= ASYNC_XMIT_FULL;
    }
    line.tx_frame = skb.detach();
    line.tx_pos = 0;
    async_push_output(line);
    return true;
}

void async_flush_output(ppp_async_line& line)
{
    bool dropped;
    {
        bh_guard soft;
        line.out_next = line.out_end = line.out_buf;
        dropped = line.tx_frame;
        drop_held_frame(line);
    }
    if (dropped)
        ppp_output_wakeup(line.chan);
}
