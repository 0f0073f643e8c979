// Segments for an established connection. Most of a bulk transfer is pure ACKs for the sender and
// in-order data for the receiver; one compare of the flag word finds them, and they are done in a few
// steps, the data copied straight to a reader that waits. The rest takes the checks of the slow path.
//
// Runs in the receive soft interrupt, or for the sock's owner from its backlog and prequeue. The caller
// keeps its reference to the buffer; a queue that keeps the buffer takes one of its own.
#include <asm/checksum.h>
#include <kavro/core/log.h>
#include <kavro/core/task.h>
#include <kavro/net/ipv4/statistics.h>
#include <kavro/net/ipv4/tcp.h>

#include "tcp_input.h"

namespace {

bool checksum_verified(const skbuff& skb)
{
    return skb.csum_state == csum_state::verified;
}

bool checksum_fails(sock& sk, skbuff& skb)
{
    if (checksum_verified(skb))
        return false;
    if (tcp_checksum_user(sk, skb))
        return true;
    skb.csum_state = csum_state::verified;
    return false;
}

void ack_in_order_data(sock& sk, tcp_protinfo& tp, bool eaten)
{
    bool quick = tp.ack.quick && !tp.ack.pingpong;
    if (quick || (!eaten && tp.rcv_nxt - tp.rcv_wup > tp.ack.rcv_mss))
        tcp_send_ack(sk);
    else
        tcp_send_delayed_ack(sk);
}

// The predicted data segment that acknowledges nothing new. False sends it down the slow steps.
bool take_predicted_data(sock& sk, tcp_protinfo& tp, skbuff& skb, size_t header_length, bool refresh_ts)
{
    tcp_skb_cb& cb = tcp_cb(skb);
    size_t data_length = skb.len - header_length;
    bool eaten = false;
    if (tp.ucopy.task == current && tp.copied_seq == tp.rcv_nxt && data_length <= size_t(tp.ucopy.len) &&
        sk.lock.users) {
        current->state = task_state::running;
        int error = tcp_copy_to_reader(sk, skb, header_length);
        if (error == -EINVAL) {
            tcp_statistics->InErrs++;
            return true;
        }
        // After a fault the segment is queued as it is, and the reader meets the fault itself.
        eaten = error == 0;
        if (eaten) {
            tcp_ext_statistics->TCPHPHitsToUser++;
            skb_pull(skb, header_length);
            tp.rcv_nxt = cb.end_seq;
        }
    }
    if (!eaten) {
        if (checksum_fails(sk, skb)) {
            tcp_statistics->InErrs++;
            return true;
        }
        if (refresh_ts)
            tcp_store_ts_recent(tp);
        if (sk.rmem_alloc > sk.rcvbuf)
            return false;
        tcp_ext_statistics->TCPHPHits++;
        skb_pull(skb, header_length);
        skb_set_owner_r(skb, sk);
        __skb_queue_tail(sk.receive_queue, share_ref(&skb));
        tp.rcv_nxt = cb.end_seq;
        sk.data_ready(sk, 0);
    } else if (refresh_ts) {
        tcp_store_ts_recent(tp);
    }
    tcp_note_data_received(tp, skb);
    ack_in_order_data(sk, tp, eaten);
    return true;
}

// The ACK, the urgent pointer and the data of a segment that passed the checks.
int slow_steps(sock& sk, tcp_protinfo& tp, skbuff& skb, tcp_header& th, size_t length)
{
    tcp_skb_cb& cb = tcp_cb(skb);
    if (th.ack())
        tcp_ack(sk, th, cb.seq, cb.ack_seq, length);
    tcp_urgent(sk, skb, th);
    tcp_data(share_ref(&skb), sk, length);
    if (sk.state != TCP_CLOSE) {
        if (tp.send_head)
            tcp_data_send_check(sk);
        tcp_ack_send_check(sk, true);
    }
    return 0;
}

// True when the predicted segment was dealt with; false sends it down the slow path.
bool predicted(sock& sk, tcp_protinfo& tp, skbuff& skb, tcp_header& th, size_t length, bool& slow_steps_only)
{
    tcp_skb_cb& cb = tcp_cb(skb);
    size_t header_length = tp.tcp_header_len;
    if (header_length != tcp_min_header_length) {
        if (!tcp_read_aligned_timestamp(tp, th))
            return false;
        if (seq_before(tp.rcv_tsval, tp.ts_recent))
            return false;
    }
    // The timestamp is kept only from a segment that proves sound, so that one corrupted on the way
    // cannot make PAWS refuse all that follow.
    bool refresh_ts = tp.saw_tstamp && tp.rcv_nxt == tp.rcv_wup;
    if (length <= header_length) {
        if (length < header_length) {
            tcp_statistics->InErrs++;
            return true;
        }
        // A pure ACK. Segments this short had their checksum verified on arrival.
        if (checksum_fails(sk, skb)) {
            tcp_statistics->InErrs++;
            return true;
        }
        if (refresh_ts)
            tcp_store_ts_recent(tp);
        tcp_ack(sk, th, cb.seq, cb.ack_seq, length);
        if (tp.send_head)
            tcp_data_send_check(sk);
        return true;
    }
    if (cb.ack_seq == tp.snd_una) {
        if (take_predicted_data(sk, tp, skb, header_length, refresh_ts))
            return true;
        slow_steps_only = true;
        return false;
    }
    // New data that also acknowledges: the slow steps, without the checks already passed.
    if (checksum_fails(sk, skb)) {
        tcp_statistics->InErrs++;
        return true;
    }
    if (refresh_ts)
        tcp_store_ts_recent(tp);
    slow_steps_only = true;
    return false;
}

} // namespace

int tcp_checksum_user(sock& sk, skbuff& skb)
{
    size_t length = skb.tail - skb.transport_header;
    if (!sk.lock.users)
        return csum_fold(csum_partial(skb.transport_header, length, skb.checksum));
    // The owner sums long segments with soft interrupts on.
    bh_enable();
    u16 folded = csum_fold(csum_partial(skb.transport_header, length, skb.checksum));
    bh_disable();
    return folded;
}

int tcp_copy_to_reader(sock& sk, skbuff& skb, size_t header_length)
{
    tcp_protinfo& tp = tcp_of(sk);
    size_t count = skb.len - header_length;
    bh_enable();
    int error = 0;
    if (!checksum_verified(skb)) {
        size_t length = skb.tail - skb.transport_header;
        if (csum_fold(csum_partial(skb.transport_header, length, skb.checksum)))
            error = -EINVAL;
        else
            skb.csum_state = csum_state::verified;
    }
    if (!error)
        error = tcp_copy_to_vector(tp.ucopy.iov, skb.data + header_length, count);
    bh_disable();
    if (error)
        return error;
    tp.ucopy.len -= count;
    tp.copied_seq += count;
    return 0;
}

int tcp_rcv_established(sock& sk, skbuff& skb, tcp_header& th, size_t length)
{
    tcp_protinfo& tp = tcp_of(sk);
    tcp_skb_cb& cb = tcp_cb(skb);
    tp.saw_tstamp = 0;

    bool slow_steps_only = false;
    if (tcp_prediction_word_of(th) == tp.pred_flags && cb.seq == tp.rcv_nxt) {
        if (predicted(sk, tp, skb, th, length, slow_steps_only))
            return 0;
        if (slow_steps_only)
            return slow_steps(sk, tp, skb, th, length);
        tp.saw_tstamp = 0;
    }

    if (checksum_fails(sk, skb)) {
        tcp_statistics->InErrs++;
        return 0;
    }
    if (tcp_read_options(sk, tp, th) && tcp_paws_rejects(tp, cb, th)) {
        tcp_ext_statistics->PAWSEstab++;
        tcp_send_ack(sk);
        return 0;
    }
    if (!tcp_segment_acceptable(tp, cb)) {
        // A reset out of the window may be forged, and is not worth an answer.
        if (th.rst())
            return 0;
        if (sk.debug && seq_after(cb.seq, tp.rcv_nxt))
            printk("<7>seq:%d end:%d wup:%d wnd:%d\n", cb.seq, cb.end_seq, tp.rcv_wup, tp.rcv_wnd);
        tcp_ack_in_closed_window(sk, tp, cb, th, length);
        tcp_enter_quickack_mode(tp);
        tcp_send_ack(sk);
        tcp_ext_statistics->DelayedACKLost++;
        return 0;
    }
    if (th.rst()) {
        tcp_reset(sk);
        return 0;
    }
    tcp_note_timestamp(tp, cb);
    if (th.syn() && cb.seq != tp.syn_seq) {
        if (sk.debug)
            printk("<7>syn in established state\n");
        tcp_statistics->InErrs++;
        tcp_reset(sk);
        return 1;
    }
    return slow_steps(sk, tp, skb, th, length);
}
