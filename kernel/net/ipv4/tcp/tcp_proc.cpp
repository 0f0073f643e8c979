// /proc/net/tcp: a line for each listener and its open requests, then for each connection and TIME-WAIT
// bucket of the established hash. Every line is padded to the same width.
//
// The listening hash is walked with its readers' count raised, which holds its writers off while the
// walk may sleep; a SYN queue and the established hash are walked with soft interrupts held off.
#include <kavro/net/ipv4/tcp.h>
#include <kavro/proc/proc_entry.h>

namespace {

// Which timer a line shows: the retransmission or probe timer, or the keepalive timer when it is earlier.
enum proc_timer : unsigned {
    proc_timer_none = 0,
    proc_timer_retransmit = 1,
    proc_timer_keepalive = 2,
    proc_timer_time_wait = 3,
    proc_timer_probe = 4
};

void print_sock(proc_text& text, int line, sock& sk)
{
    tcp_protinfo& tp = tcp_of(sk);
    u32 now = jiffies;
    unsigned timer = proc_timer_none;
    u32 expires = now;
    if (tp.retransmit_timer.pending()) {
        timer = proc_timer_retransmit;
        expires = tp.retransmit_timer.expires;
    } else if (tp.probe_timer.pending()) {
        timer = proc_timer_probe;
        expires = tp.probe_timer.expires;
    }
    if (sk.timer.pending() && (timer == proc_timer_none || time_before(sk.timer.expires, expires))) {
        timer = proc_timer_keepalive;
        expires = sk.timer.expires;
    }
    text.print_padded(inet_proc_line_width,
                      "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %p %u %u %u %u",
                      line, sk.rcv_saddr.raw(), unsigned(sk.num), sk.daddr.raw(), unsigned(u16(sk.dport)),
                      unsigned(sk.state), tp.write_seq - tp.snd_una, tp.rcv_nxt - tp.copied_seq, timer,
                      (unsigned long)(expires - now), unsigned(tp.retransmits), int(sock_owner_uid(sk)),
                      int(tp.probes_out), (unsigned long)sock_inode_number(sk), int(sk.refcnt),
                      static_cast<void*>(&sk), tp.rto, tp.ack.ato, unsigned(tp.ack.quick),
                      unsigned(tp.ack.pingpong));
}

void print_request(proc_text& text, int line, sock& listener, open_request& request)
{
    text.print_padded(
        inet_proc_line_width, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08X %08X %5d %8d %u %d %p", line,
        request.loc_addr.raw(), unsigned(listener.num), request.rmt_addr.raw(),
        unsigned(u16(request.rmt_port)), unsigned(TCP_SYN_RECV), 0u, 0u, unsigned(proc_timer_retransmit),
        request.expires - jiffies, unsigned(request.retrans), int(sock_owner_uid(listener)), 0, 0u,
        int(listener.refcnt), static_cast<void*>(&request));
}

void print_time_wait(proc_text& text, int line, tcp_tw_bucket& tw)
{
    s32 left = s32(tw.ttd - jiffies);
    text.print_padded(inet_proc_line_width,
                      "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08X %08X %5d %8d %d %d %p", line,
                      tw.rcv_saddr.raw(), unsigned(tw.num), tw.daddr.raw(), unsigned(u16(tw.dport)),
                      unsigned(tw.substate), 0u, 0u, unsigned(proc_timer_time_wait),
                      unsigned(left > 0 ? left : 0), 0, 0, 0, 0, int(tw.refcnt), static_cast<void*>(&tw));
}

// Gives the next line number.
int print_listeners(proc_text& text, int line)
{
    tcp_listen_read_lock();
    for (sock_list& chain : tcp_hashinfo.listening_hash) {
        for (sock_common& common : chain) {
            if (text.full())
                break;
            sock& listener = full_sock(common);
            print_sock(text, line, listener);
            bh_guard soft;
            tcp_listen_queue* lq = tcp_of(listener).listen_queue;
            if (lq && lq->qlen)
                for (open_request* first : lq->syn_table)
                    for (open_request* request = first; request; request = request->dl_next)
                        print_request(text, line++, listener, *request);
            line++;
        }
    }
    tcp_listen_read_unlock();
    return line;
}

void print_established(proc_text& text, int line)
{
    bh_guard soft;
    int size = tcp_hashinfo.ehash_size;
    for (int i = 0; i < size && !text.full(); i++) {
        for (sock_common& common : tcp_hashinfo.ehash[i].chain)
            print_sock(text, line++, full_sock(common));
        for (sock_common& common : tcp_hashinfo.ehash[i + size].chain)
            print_time_wait(text, line++, tw_bucket(common));
    }
}

void tcp_v4_get_info(proc_text& text)
{
    inet_print_sock_heading(text);
    int line = print_listeners(text, 0);
    print_established(text, line);
}

} // namespace

void tcp_proc_init()
{
    create_proc_info_entry("tcp", 0, proc_net, proc_info<tcp_v4_get_info>);
}
