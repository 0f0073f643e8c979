// The arithmetic of TCP output on a sock of its own, as tables: the sending MSS, the offered window, the
// first window and its shift, and the merging of a short segment with the next one before it is resent.
#include <asm/checksum.h>
#include <kavro/core/initcall.h>
#include <kavro/net/ipv4/tcp.h>
#include <support/check.h>

namespace {

sock* fresh_sock()
{
    sock* sk = sk_alloc(AF_INET, MEM_KERNEL);
    if (!sk)
        return nullptr;
    sock_init_data(nullptr, *sk);
    construct<inet_protinfo>(&sk->protinfo);
    sk->transport = &tcp_transport_ops;
    tcp_v4_init_sock(*sk);
    return sk;
}

void sending_mss(sock& sk)
{
    struct row {
        u32 pmtu;
        u16 clamp;
        int header;
        u32 max_window;
        int mss;
    };
    // A path too small for any data still gives the floor of 48, less the timestamps.
    const row rows[] = {
        {576, 536, 32, 0, 524},  {576, 536, 32, 600, 300}, {576, 536, 32, 40, 36}, {1500, 1460, 20, 0, 1460},
        {1500, 536, 20, 0, 536}, {60, 536, 20, 0, 48},     {40, 536, 32, 0, 36},   {20, 536, 20, 0, 48},
    };
    tcp_protinfo& tp = tcp_of(sk);
    for (const row& r : rows) {
        tp.mss_clamp = r.clamp;
        tp.tcp_header_len = r.header;
        tp.max_window = r.max_window;
        tp.ext_header_len = 0;
        if (!CHECK_EQ(tcp_sync_mss(sk, r.pmtu), r.mss))
            NOTE("path MTU", r.pmtu);
        CHECK_EQ(tp.mss_cache, r.mss);
        CHECK_EQ(tp.pmtu_cookie, r.pmtu);
    }
    tp.max_window = 0;
}

void offered_window(sock& sk)
{
    struct row {
        int rmem;
        u32 clamp;
        u32 rcv_wnd;
        u32 offered;
    };
    // Kept when it lies within an MSS below the free space, else rounded to whole MSSes; nothing when
    // the space is short or the clamp leaves no MSS.
    const row rows[] = {
        {0, 32767, 16000, 16000}, {0, 32767, 15000, 16080}, {0, 32767, 16383, 16383},
        {0, 32767, 17000, 16080}, {0, 8000, 16000, 7504},   {31000, 32767, 16000, 536},
        {32500, 32767, 16000, 0}, {0, 0, 16000, 0},
    };
    tcp_protinfo& tp = tcp_of(sk);
    sk.rcvbuf = 32767;
    tp.ack.rcv_mss = 536;
    for (const row& r : rows) {
        sk.rmem_alloc = r.rmem;
        tp.window_clamp = r.clamp;
        tp.rcv_wnd = r.rcv_wnd;
        if (!CHECK_EQ(__tcp_select_window(sk), r.offered))
            NOTE("receive window before", r.rcv_wnd);
    }

    // A buffer shrunk below the peer's MSS is offered whole once drained, and nothing before.
    struct small_row {
        int rcvbuf;
        int rmem;
        u32 offered;
    };
    const small_row small_rows[] = {{1200, 0, 600}, {1200, 400, 0}, {1200, 1000, 0}, {7000, 0, 3500}};
    tp.ack.rcv_mss = 3884;
    tp.window_clamp = 32767;
    for (const small_row& r : small_rows) {
        sk.rcvbuf = r.rcvbuf;
        sk.rmem_alloc = r.rmem;
        tp.rcv_wnd = 0;
        if (!CHECK_EQ(__tcp_select_window(sk), r.offered))
            NOTE("receive buffer", r.rcvbuf);
    }
    sk.rcvbuf = 32767;
    sk.rmem_alloc = 0;
}

void first_window()
{
    struct row {
        u32 space;
        int mss;
        u32 clamp;
        bool scaling;
        u32 window;
        u8 shift;
        u32 clamp_after;
    };
    // An MSS of nothing, as a route with a tiny MTU leaves, rounds nothing away.
    const row rows[] = {
        {32767, 536, 0, false, 32696, 0, 65535},  {300000, 536, 0, true, 32767, 3, 524280},
        {300000, 536, 0, false, 32767, 0, 65535}, {16383, 0, 0, true, 16383, 0, 65535},
        {16383, -12, 0, true, 16383, 0, 65535},   {16383, 1448, 0, true, 15928, 0, 65535},
        {16383, 536, 8000, true, 7504, 0, 8000},
    };
    for (const row& r : rows) {
        u32 window = 0;
        u32 clamp = r.clamp;
        u8 shift = 0xff;
        tcp_initial_window(r.space, r.mss, window, clamp, r.scaling, shift);
        if (!CHECK_EQ(window, r.window))
            NOTE("space", r.space);
        CHECK_EQ(shift, r.shift);
        CHECK_EQ(clamp, r.clamp_after);
    }
}

skbuff* queue_segment(sock& sk, u32 seq, size_t length, u8 fill)
{
    skb_ref skb = sock_wmalloc(sk, tcp_control_buffer_size + 1000, true, MEM_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(*skb, tcp_header_room);
    u8* data = skb_put(*skb, length);
    for (size_t i = 0; i < length; i++)
        data[i] = u8(fill + i);
    skb->checksum = csum_partial(data, length, 0);
    tcp_skb_cb& cb = tcp_cb(*skb);
    cb.seq = seq;
    cb.end_seq = seq + length;
    cb.flags = tcp_flag::ack;
    skbuff* queued = skb.get();
    __skb_queue_tail(sk.write_queue, move(skb));
    return queued;
}

// A timeout walk that was about to resend the second segment goes on from the merged one.
void merging_before_resending(sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    const size_t first_lengths[] = {100, 101};
    for (size_t first_length : first_lengths) {
        skbuff* first = queue_segment(sk, 1000, first_length, 1);
        skbuff* second = queue_segment(sk, 1000 + first_length, 200, 77);
        if (!CHECK(first && second))
            return;
        tcp_cb(*second).flags |= tcp_flag::psh;
        tp.packets_out = 2;
        tp.retrans_head = second;
        tp.send_head = nullptr;
        tcp_collapse_retrans(sk, *first, 536);
        CHECK_EQ(sk.write_queue.qlen, 1u);
        CHECK(tp.retrans_head == first);
        CHECK_EQ(tp.packets_out, 1u);
        CHECK_EQ(first->len, first_length + 200);
        CHECK_EQ(tcp_cb(*first).end_seq, 1000 + first_length + 200);
        CHECK(tcp_cb(*first).flags & tcp_flag::psh);
        CHECK_EQ(first->data[first_length], 77);
        // The data's sum is carried on when the first length is whole words, and redone when it is not.
        CHECK_EQ(csum_fold(first->checksum), csum_fold(csum_partial(first->data, first->len, 0)));
        tp.retrans_head = nullptr;
        skb_queue_purge(sk.write_queue);
    }
}

void run_output_checks()
{
    sock* sk = fresh_sock();
    if (!CHECK(sk)) {
        checks_done();
        return;
    }
    sending_mss(*sk);
    offered_window(*sk);
    first_window();
    merging_before_resending(*sk);
    tcp_clear_xmit_timers(*sk);
    sk->dead = true;
    sk_free(*sk);
    checks_done();
}
INITCALL(run_output_checks);

} // namespace
