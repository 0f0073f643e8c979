// Received data: into a waiting reader's buffer, onto the receive queue, or into the out-of-order queue
// with SACK blocks that describe it; the FIN and the urgent byte; and after each segment, the choice
// between an ACK now and one later.
//
// Runs on input, for the sock's owner or in the receive soft interrupt. Received buffers are charged to
// the sock until the reader frees them. Buffers here have lost their TCP header: `data` is the payload.
#include <asm/uaccess.h>
#include <kavro/core/log.h>
#include <kavro/core/sched.h>
#include <kavro/core/signal.h>
#include <kavro/core/task.h>
#include <kavro/net/ipv4/statistics.h>
#include <kavro/net/ipv4/tcp.h>

namespace {

// Segments at least this long are full-sized, and the peer's MSS is read from two of them in a row.
inline constexpr u32 full_sized_segment = tcp_default_mss + tcp_min_header_length;

// A gap between segments longer than this does not refine the ACK timeout.
inline constexpr u32 ato_sample_limit = 25;

bool has_fin(const skbuff& skb)
{
    return tcp_header_of(skb).fin();
}

int sack_capacity(const tcp_protinfo& tp)
{
    // Timestamps take the option room of one block.
    return tp.tstamp_ok ? tcp_max_sack_blocks - 1 : tcp_max_sack_blocks;
}

void remove_sack_block(tcp_protinfo& tp, int index)
{
    for (int i = index + 1; i < tp.num_sacks; i++)
        tp.selective_acks[i - 1] = tp.selective_acks[i];
    tp.num_sacks--;
}

// Copies into the reader's vector, which is used up only when every byte arrived: after a fault it is
// as it was, and the data stays queued for the reader to meet the fault itself.
bool copy_to_waiting_reader(sock& sk, tcp_protinfo& tp, skbuff& skb)
{
    if (tp.ucopy.task != current || tp.copied_seq != tp.rcv_nxt || !tp.ucopy.len || !sk.lock.users ||
        tp.urg_data)
        return false;
    size_t chunk = min<size_t>(skb.len, tp.ucopy.len);
    current->state = task_state::running;
    // The copy may fault and sleep. The owner holds the sock, so what arrives meanwhile waits on the backlog.
    bh_enable();
    int error = tcp_copy_to_vector(tp.ucopy.iov, skb.data, chunk);
    bh_disable();
    if (error)
        return false;
    tp.ucopy.len -= chunk;
    tp.copied_seq += chunk;
    return chunk == skb.len && !has_fin(skb);
}

// An in-order segment, or one that starts before `rcv_nxt` and goes beyond it.
void queue_in_sequence(sock& sk, tcp_protinfo& tp, skb_ref skb, bool eaten)
{
    skbuff& buffer = *skb;
    bool fin = has_fin(buffer);
    if (!eaten) {
        skb_set_owner_r(buffer, sk);
        __skb_queue_tail(sk.receive_queue, move(skb));
    }
    dst_confirm(sk.dst_cache);
    tp.rcv_nxt = tcp_cb(buffer).end_seq;
    if (buffer.len)
        tcp_note_data_received(tp, buffer);
    if (tp.sack_ok && tp.num_sacks)
        tcp_sack_trim(tp, buffer);
    // The FIN may end the sock, and free the buffer with its queue: nothing below looks at it.
    if (fin)
        tcp_fin(buffer, sk, tcp_header_of(buffer));
    tcp_ofo_queue(sk);
    if (skb_queue_empty(tp.out_of_order_queue) && !tp.urg_data)
        tcp_fast_path_on(tp);
    if (!eaten)
        sk.data_ready(sk, 0);
}

void queue_out_of_order(sock& sk, tcp_protinfo& tp, skb_ref skb)
{
    tcp_skb_cb& cb = tcp_cb(*skb);
    tp.ack.pending = 1;
    tcp_fast_path_off(tp);
    if (sk.debug)
        printk("<7>out of order segment: rcv_next %X seq %X - %X\n", tp.rcv_nxt, cb.seq, cb.end_seq);
    skb_set_owner_r(*skb, sk);
    skb_queue& ofo = tp.out_of_order_queue;
    if (skb_queue_empty(ofo)) {
        if (tp.sack_ok) {
            tp.num_sacks = 1;
            tp.selective_acks[0] = {cb.seq, cb.end_seq};
        }
        __skb_queue_head(ofo, move(skb));
        return;
    }
    skbuff& buffer = *skb;
    for (skbuff* queued = skb_peek_tail(ofo); queued; queued = skb_prev(*queued)) {
        tcp_skb_cb& old = tcp_cb(*queued);
        if (old.seq == cb.seq) {
            // A copy of the same start that is at least as long takes the place of the one queued.
            if (buffer.len >= queued->len) {
                if (tp.sack_ok)
                    tcp_sack_extend(tp, *queued, buffer);
                __skb_append(*queued, move(skb));
                __skb_unlink(*queued).reset();
            }
            return;
        }
        if (seq_before(old.seq, cb.seq)) {
            __skb_append(*queued, move(skb));
            break;
        }
    }
    if (skb)
        __skb_queue_head(ofo, move(skb));
    if (tp.sack_ok)
        tcp_sack_add_ofo(sk, buffer);
}

} // namespace

int tcp_copy_to_vector(iovec* vector, const u8* from, size_t length)
{
    size_t left = length;
    const u8* bytes = from;
    for (iovec* v = vector; left; v++) {
        size_t chunk = min(left, v->iov_len);
        if (chunk && copy_to_user(v->iov_base, bytes, chunk))
            return -EFAULT;
        bytes += chunk;
        left -= chunk;
    }
    for (iovec* v = vector; length; v++) {
        size_t chunk = min(length, v->iov_len);
        v->iov_base += chunk;
        v->iov_len -= chunk;
        length -= chunk;
    }
    return 0;
}

// Merges into the block the first other block that holds one of its ends.
void tcp_sack_coalesce(tcp_protinfo& tp, int index)
{
    tcp_sack_block& block = tp.selective_acks[index];
    for (int i = 0; i < tp.num_sacks; i++) {
        if (i == index)
            continue;
        const tcp_sack_block& other = tp.selective_acks[i];
        bool holds_start = seq_between(block.start_seq, other.start_seq, other.end_seq);
        bool holds_end = seq_between(block.end_seq, other.start_seq, other.end_seq);
        if (!holds_start && !holds_end)
            continue;
        if (holds_start)
            block.start_seq = other.start_seq;
        if (holds_end)
            block.end_seq = other.end_seq;
        remove_sack_block(tp, i);
        return;
    }
}

// A segment was queued out of order: block 0 is to describe the range that holds it.
void tcp_sack_add_ofo(sock& sk, skbuff& skb)
{
    tcp_protinfo& tp = tcp_of(sk);
    tcp_sack_block* blocks = tp.selective_acks;
    u32 seq = tcp_cb(skb).seq;
    u32 end_seq = tcp_cb(skb).end_seq;
    if (tp.num_sacks == 0) {
        blocks[0] = {seq, end_seq};
        tp.num_sacks = 1;
        return;
    }
    for (int i = 0; i < tp.num_sacks; i++) {
        if (blocks[i].end_seq == seq)
            blocks[i].end_seq = end_seq;
        else if (blocks[i].start_seq == end_seq)
            blocks[i].start_seq = seq;
        else
            continue;
        swap(blocks[i], blocks[0]);
        tcp_sack_coalesce(tp, 0);
        return;
    }
    // A new range; the oldest one gives way when there is no room.
    int kept = min(int(tp.num_sacks), sack_capacity(tp) - 1);
    for (int i = kept; i > 0; i--)
        blocks[i] = blocks[i - 1];
    blocks[0] = {seq, end_seq};
    tp.num_sacks = kept + 1;
}

// The buffer's data is in order now, so a block that started within it starts after it.
void tcp_sack_trim(tcp_protinfo& tp, skbuff& skb)
{
    u32 seq = tcp_cb(skb).seq;
    u32 end_seq = tcp_cb(skb).end_seq;
    for (int i = 0; i < tp.num_sacks; i++) {
        tcp_sack_block& block = tp.selective_acks[i];
        if (seq_before(block.start_seq, seq) || !seq_before(block.start_seq, end_seq))
            continue;
        block.start_seq = end_seq;
        if (!seq_before(block.start_seq, block.end_seq))
            remove_sack_block(tp, i);
        return;
    }
}

void tcp_sack_extend(tcp_protinfo& tp, skbuff& old_skb, skbuff& new_skb)
{
    for (int i = 0; i < tp.num_sacks; i++)
        if (tp.selective_acks[i].end_seq == tcp_cb(old_skb).end_seq) {
            tp.selective_acks[i].end_seq = tcp_cb(new_skb).end_seq;
            return;
        }
}

// Moves what the out-of-order queue holds at `rcv_nxt` to the receive queue.
void tcp_ofo_queue(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    while (skbuff* head = skb_peek(tp.out_of_order_queue)) {
        tcp_skb_cb& cb = tcp_cb(*head);
        if (seq_after(cb.seq, tp.rcv_nxt))
            break;
        skb_ref skb = __skb_unlink(*head);
        if (!seq_after(cb.end_seq, tp.rcv_nxt)) {
            if (sk.debug)
                printk("<7>ofo packet was already received \n");
            continue;
        }
        if (sk.debug)
            printk("<7>ofo requeuing : rcv_next %X seq %X - %X\n", tp.rcv_nxt, cb.seq, cb.end_seq);
        if (tp.sack_ok)
            tcp_sack_trim(tp, *skb);
        bool fin = has_fin(*skb);
        skbuff& queued = *skb;
        __skb_queue_tail(sk.receive_queue, move(skb));
        tp.rcv_nxt = cb.end_seq;
        // A FIN empties the out-of-order queue, which ends the walk.
        if (fin)
            tcp_fin(queued, sk, tcp_header_of(queued));
    }
}

void tcp_data_queue(sock& sk, skb_ref skb)
{
    tcp_protinfo& tp = tcp_of(sk);
    tcp_skb_cb& cb = tcp_cb(*skb);
    if (cb.seq == tp.rcv_nxt) {
        bool eaten = copy_to_waiting_reader(sk, tp, *skb);
        queue_in_sequence(sk, tp, move(skb), eaten);
        return;
    }
    if (!seq_after(cb.end_seq, tp.rcv_nxt)) {
        // All of it came before: the peer missed our ACK, so it gets one at once.
        printk("retransmit in tcp_data_queue: seq %X\n", cb.seq);
        tcp_enter_quickack_mode(tp);
        tp.ack.pending = 1;
        return;
    }
    if (seq_before(cb.seq, tp.rcv_nxt)) {
        // The reader skips the part it has by offset.
        if (sk.debug)
            printk("<7>partial packet: rcv_next %X seq %X - %X\n", tp.rcv_nxt, cb.seq, cb.end_seq);
        queue_in_sequence(sk, tp, move(skb), false);
        return;
    }
    queue_out_of_order(sk, tp, move(skb));
}

void tcp_note_data_received(tcp_protinfo& tp, skbuff& skb)
{
    // The peer's MSS: the largest segment seen, or a size that two full-sized segments in a row share.
    u16 last_size = exchange(tp.ack.last_seg_size, u16(0));
    if (skb.len >= tp.ack.rcv_mss) {
        tp.ack.rcv_mss = u16(min<u32>(skb.len, max_of<u16>));
    } else {
        u32 length = skb.len + tcp_header_of(skb).length();
        if (length >= full_sized_segment) {
            length -= tp.tcp_header_len;
            if (length == last_size)
                tp.ack.rcv_mss = u16(length);
            tp.ack.last_seg_size = u16(length);
        }
    }
    tp.ack.pending = 1;
    tp.ack.rcv_segs++;

    // The ACK timeout follows the gaps between segments, and a long silence starts quick ACKs again.
    u32 now = jiffies;
    if (!tp.ack.ato) {
        tcp_enter_quickack_mode(tp);
        tp.ack.pingpong = 0;
        tp.ack.ato = tcp_delack_min;
    } else {
        u32 gap = now - tp.ack.lrcvtime;
        if (gap <= ato_sample_limit) {
            gap = max<u32>(gap, 1);
            if (gap <= tp.ack.ato)
                tp.ack.ato = tp.ack.ato / 2 + gap;
        } else if (gap > tp.rto) {
            tcp_enter_quickack_mode(tp);
        }
    }
    tp.ack.lrcvtime = now;
}

void tcp_fin(skbuff& skb, sock& sk, tcp_header&)
{
    tcp_protinfo& tp = tcp_of(sk);
    tp.fin_seq = tcp_cb(skb).end_seq;
    tcp_send_ack(sk);
    sk.shutdown |= shut::receive;
    switch (sk.state) {
    case TCP_SYN_RECV:
    case TCP_ESTABLISHED:
        tcp_set_state(sk, TCP_CLOSE_WAIT);
        break;
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        break; // a repeated FIN
    case TCP_FIN_WAIT1:
        tcp_set_state(sk, TCP_CLOSING); // both sides closed at once
        break;
    case TCP_FIN_WAIT2:
        tcp_time_wait(sk, TCP_TIME_WAIT, 0);
        break;
    default:
        printk("tcp_fin: Impossible, sk->state=%d\n", sk.state);
        break;
    }
    // Nothing after the FIN counts.
    skb_queue_purge(tp.out_of_order_queue);
    if (tp.sack_ok)
        tp.num_sacks = 0;
    if (!sk.dead) {
        sk.state_change(sk);
        bool hung_up = sk.shutdown == shut_both || sk.state == TCP_CLOSE;
        sock_wake_async(sk.socket, async_event::data, hung_up ? POLL_HUP : POLL_IN);
    }
}

void tcp_data(skb_ref skb, sock& sk, size_t length)
{
    tcp_protinfo& tp = tcp_of(sk);
    size_t header_length = tcp_header_of(*skb).length();
    if (skb_pull(*skb, header_length) && length >= header_length)
        skb_trim(*skb, length - header_length);
    if (!skb->len && !has_fin(*skb))
        return;
    // Out-of-order data goes first; without room even then, the peer will send this one again.
    if (sk.rmem_alloc > sk.rcvbuf && prune_queue(sk) < 0)
        return;
    tcp_data_queue(sk, move(skb));
    if (seq_before(tp.rcv_nxt, tp.copied_seq)) {
        printk("<7>*** tcp:tcp_data bug acked < copied\n");
        tp.rcv_nxt = tp.copied_seq;
    }
}

int prune_queue(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    if (sk.debug)
        printk("<7>prune_queue: c=%x\n", tp.copied_seq);
    tcp_ext_statistics->PruneCalled++;
    while (skbuff* last = skb_peek_tail(tp.out_of_order_queue)) {
        tcp_ext_statistics->OfoPruned += last->len;
        __skb_unlink(*last).reset();
    }
    if (tp.sack_ok)
        tp.num_sacks = 0;
    tp.ack.quick = 0;
    // In-order data is never thrown away: it has been acknowledged.
    if (sk.rmem_alloc < 2 * sk.rcvbuf)
        return 0;
    tcp_ext_statistics->RcvPruned++;
    return -1;
}

void tcp_check_urgent(sock& sk, tcp_header& th)
{
    tcp_protinfo& tp = tcp_of(sk);
    u32 pointer = th.urg_ptr;
    if (pointer && !sysctl_tcp_stdurg)
        pointer--;
    pointer += th.seq;
    if (seq_before(pointer, tp.copied_seq))
        return; // already read
    if (tp.urg_data && !seq_after(pointer, tp.urg_seq))
        return; // nothing new
    if (sk.owner) {
        if (sk.owner > 0)
            kill_proc(sk.owner, SIGURG, true);
        else
            kill_pg(-sk.owner, SIGURG, true);
        sock_wake_async(sk.socket, async_event::urgent, POLL_PRI);
    }
    // A reader stopped at an old urgent byte that is held out of line, and has arrived, is let past it.
    if (tp.urg_data && !sk.oobinline && tp.urg_seq == tp.copied_seq && tp.copied_seq != tp.rcv_nxt)
        tp.copied_seq++;
    tp.urg_data = TCP_URG_NOTYET;
    tp.urg_seq = pointer;
    tcp_fast_path_off(tp);
}

void tcp_urgent(sock& sk, skbuff& skb, tcp_header& th)
{
    tcp_protinfo& tp = tcp_of(sk);
    if (th.urg())
        tcp_check_urgent(sk, th);
    if (tp.urg_data != TCP_URG_NOTYET)
        return;
    // Only a byte of this segment's data can be the urgent one.
    size_t length = skb.tail - th.bytes();
    size_t header_length = th.length();
    u32 seq = th.seq;
    if (seq_before(tp.urg_seq, seq) || length <= header_length)
        return;
    u32 offset = tp.urg_seq - seq;
    if (offset >= length - header_length)
        return;
    tp.urg_data = TCP_URG_VALID | th.bytes()[header_length + offset];
    if (!sk.dead)
        sk.data_ready(sk, 0);
}

void tcp_data_send_check(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    bool window_shut = seq_after(tcp_cb(*tp.send_head).end_seq, tp.snd_una + tp.snd_wnd);
    bool congested = tp.packets_out - tp.fackets_out + tp.retrans_out >= tp.snd_cwnd;
    if (window_shut || congested || tcp_write_xmit(sk)) {
        // Nothing in flight will bring an ACK that opens the window: probe for it.
        if (tp.packets_out == 0 && !tp.probe_timer.pending())
            tcp_reset_xmit_timer(sk, tcp_timer_probe, tp.rto);
    }
}

void tcp_ack_send_check(sock& sk, bool out_of_order_possible)
{
    tcp_protinfo& tp = tcp_of(sk);
    if (!tp.ack.pending)
        return;
    bool beyond_a_segment = tp.rcv_nxt - tp.rcv_wup > tp.ack.rcv_mss;
    bool quick = tp.ack.quick && !tp.ack.pingpong;
    bool holes = out_of_order_possible && !skb_queue_empty(tp.out_of_order_queue);
    if (beyond_a_segment || quick || holes)
        tcp_send_ack(sk);
    else
        tcp_send_delayed_ack(sk);
}
