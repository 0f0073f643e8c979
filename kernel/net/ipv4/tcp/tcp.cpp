// TCP: the tunables, the way a connection closes and ends, and the options of a received segment.
//
// Option parsing runs in soft interrupts and under the sock's lock alike; it changes only the record it
// is given, and SACK blocks only of a full sock.
#include <kavro/core/log.h>
#include <kavro/net/ipv4/tcp.h>

int sysctl_tcp_fin_timeout = 6000;
int sysctl_tcp_timestamps = 1;
int sysctl_tcp_window_scaling = 1;
int sysctl_tcp_sack = 1;
int sysctl_tcp_syncookies = 1;
int sysctl_tcp_tw_recycle = 1;
int sysctl_tcp_abort_on_overflow = 0;
int sysctl_tcp_max_orphans = 8192;
int sysctl_tcp_max_tw_buckets = 16384;
int sysctl_tcp_retrans_collapse = 1;
int sysctl_tcp_syn_retries = 5;
int sysctl_tcp_synack_retries = 5;
int sysctl_tcp_keepalive_time = 720000;
int sysctl_tcp_keepalive_probes = 9;
int sysctl_tcp_keepalive_intvl = 7500;
int sysctl_tcp_retries1 = 3;
int sysctl_tcp_retries2 = 15;
int sysctl_tcp_orphan_retries = 7;
int sysctl_tcp_rfc1337 = 0;
int sysctl_tcp_stdurg = 0;
int sysctl_tcp_max_syn_backlog = 256;

int tcp_orphan_count = 0;
int tcp_tw_count = 0;

const u8 tcp_close_state_table[12] = {
    TCP_CLOSE,                           // none
    TCP_FIN_WAIT1 | tcp_close_sends_fin, // TCP_ESTABLISHED
    TCP_CLOSE,                           // TCP_SYN_SENT
    TCP_FIN_WAIT1 | tcp_close_sends_fin, // TCP_SYN_RECV
    TCP_FIN_WAIT1,                       // TCP_FIN_WAIT1
    TCP_FIN_WAIT2,                       // TCP_FIN_WAIT2
    TCP_CLOSE,                           // TCP_TIME_WAIT
    TCP_CLOSE,                           // TCP_CLOSE
    TCP_LAST_ACK | tcp_close_sends_fin,  // TCP_CLOSE_WAIT
    TCP_LAST_ACK,                        // TCP_LAST_ACK
    TCP_CLOSE,                           // TCP_LISTEN
    TCP_CLOSING,                         // TCP_CLOSING
};

void tcp_done(sock& sk)
{
    tcp_set_state(sk, TCP_CLOSE);
    tcp_clear_xmit_timers(sk);
    sk.shutdown = shut_both;
    if (!sk.dead)
        sk.state_change(sk);
    else
        tcp_destroy_sock(sk);
}

int tcp_close_state(sock& sk)
{
    u8 next = tcp_close_state_table[sk.state];
    tcp_set_state(sk, sock_state(next & tcp_close_next_state));
    return next & tcp_close_sends_fin;
}

namespace {

// A plain parse reads only the MSS; a stamped one the timestamp as well.
enum class parse_mode { full, plain, stamped };

// The length that a known kind must have; 0 for kinds this side does not know.
u8 expected_length(u8 kind)
{
    switch (kind) {
    case TCPOPT_MSS:
        return TCPOLEN_MSS;
    case TCPOPT_WINDOW:
        return TCPOLEN_WINDOW;
    case TCPOPT_SACK_PERM:
        return TCPOLEN_SACK_PERM;
    case TCPOPT_TIMESTAMP:
        return TCPOLEN_TIMESTAMP;
    default:
        return 0;
    }
}

bool usable_sack(u8 length)
{
    return length >= TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK &&
           (length - TCPOLEN_SACK_BASE) % TCPOLEN_SACK_PERBLOCK == 0;
}

void take_option(sock* sk, tcp_header& header, tcp_protinfo& tp, parse_mode mode, u8 kind, const u8* value,
                 u8 length)
{
    bool extended = mode == parse_mode::full;
    switch (kind) {
    case TCPOPT_MSS:
        if (header.syn()) {
            u16 mss = load_unaligned<unaligned_be16>(value);
            if (mss) {
                if (tp.user_mss && tp.user_mss < mss)
                    mss = tp.user_mss;
                tp.mss_clamp = mss;
            }
        }
        break;
    case TCPOPT_WINDOW:
        if (header.syn() && sysctl_tcp_window_scaling && extended) {
            tp.wscale_ok = 1;
            u8 shift = *value;
            if (shift > tcp_max_window_shift) {
                if (net_ratelimit())
                    printk("tcp_parse_options: Illegal window scaling value %d >14 received.\n", shift);
                shift = tcp_max_window_shift;
            }
            tp.snd_wscale = shift;
        }
        break;
    case TCPOPT_SACK_PERM:
        if (header.syn() && sysctl_tcp_sack && extended) {
            tp.sack_ok = 1;
            tp.num_sacks = 0;
        }
        break;
    case TCPOPT_SACK:
        if (!header.syn() && sysctl_tcp_sack && sk && extended && usable_sack(length))
            tcp_mark_sacked(*sk, reinterpret_cast<const tcp_sack_block_wire*>(value),
                            (length - TCPOLEN_SACK_BASE) / TCPOLEN_SACK_PERBLOCK);
        break;
    case TCPOPT_TIMESTAMP:
        if (sysctl_tcp_timestamps && mode != parse_mode::plain) {
            if (extended)
                tp.tstamp_ok = 1;
            tp.saw_tstamp = 1;
            tp.rcv_tsval = load_unaligned<unaligned_be32>(value);
            tp.rcv_tsecr = load_unaligned<unaligned_be32>(value + 4);
        }
        break;
    }
}

void parse(sock* sk, tcp_header& header, tcp_protinfo& tp, parse_mode mode)
{
    tp.saw_tstamp = 0;
    size_t header_length = header.length();
    if (header_length <= sizeof(tcp_header))
        return;
    const u8* at = header.options();
    size_t left = header_length - sizeof(tcp_header);
    while (left > 0) {
        u8 kind = *at;
        if (kind == TCPOPT_EOL)
            return;
        if (kind == TCPOPT_NOP) {
            at++;
            left--;
            continue;
        }
        // A kind in the last byte has no length to read.
        if (left < 2)
            return;
        u8 length = at[1];
        if (length < 2 || length > left)
            return;
        u8 expected = expected_length(kind);
        // A known kind of the wrong length is skipped; kinds without a fixed length check their own.
        if (!expected || expected == length)
            take_option(sk, header, tp, mode, kind, at + 2, length);
        at += length;
        left -= length;
    }
}

} // namespace

void tcp_parse_options(sock* sk, tcp_header& header, tcp_protinfo& tp, bool plain)
{
    parse(sk, header, tp, plain ? parse_mode::plain : parse_mode::full);
}

void tcp_parse_timestamp(tcp_header& header, tcp_protinfo& tp)
{
    parse(nullptr, header, tp, parse_mode::stamped);
}
