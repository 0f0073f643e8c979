// The TCP level of the socket options: per-connection values that stand in for the tunables. Other
// levels go to the address family.
//
// Setting holds the sock's lock; reading does not.
#include <asm/uaccess.h>
#include <kavro/net/ipv4/tcp.h>

namespace {

constexpr int longest_time = 32767; // seconds
constexpr int most_probes = 127;
constexpr int smallest_window_clamp = 64;
constexpr int small_window_clamp = 2048;

bool in(int value, int low, int high)
{
    return value >= low && value <= high;
}

// SYN-ACK periods: the first lasts three seconds, each further one twice as long as the one before.
int defer_seconds(int periods)
{
    return periods ? 3 << (periods - 1) : 0;
}

u8 defer_periods(int seconds)
{
    if (seconds <= 0)
        return 0;
    int periods = 1;
    while (periods < tcp_max_defer_accept && defer_seconds(periods) < seconds)
        periods++;
    return u8(periods);
}

void restart_keepalive(sock& sk, tcp_protinfo& tp)
{
    if (!sk.keepalive || sk.state == TCP_CLOSE || sk.state == TCP_LISTEN)
        return;
    u32 idle = jiffies - tp.rcv_tstamp;
    tcp_reset_keepalive_timer(sk, idle < tp.keepalive_time ? tp.keepalive_time - idle : 0);
}

int set_option(sock& sk, int name, int value)
{
    tcp_protinfo& tp = tcp_of(sk);
    switch (name) {
    case TCP_NODELAY:
        if (tp.nonagle == tcp_nagle_cork)
            return -EINVAL;
        tp.nonagle = value ? tcp_nagle_off : tcp_nagle_on;
        return 0;
    case TCP_MAXSEG:
        if (!in(value, 8, 32767))
            return -EINVAL;
        tp.user_mss = u16(value);
        return 0;
    case TCP_CORK:
        if (tp.nonagle == tcp_nagle_off)
            return -EINVAL;
        if (value) {
            tp.nonagle = tcp_nagle_cork;
        } else {
            tp.nonagle = tcp_nagle_on;
            tcp_push_pending_frames(sk);
        }
        return 0;
    case TCP_KEEPIDLE:
        if (!in(value, 1, longest_time))
            return -EINVAL;
        tp.keepalive_time = u32(value * HZ);
        restart_keepalive(sk, tp);
        return 0;
    case TCP_KEEPINTVL:
        if (!in(value, 1, longest_time))
            return -EINVAL;
        tp.keepalive_intvl = u32(value * HZ);
        return 0;
    case TCP_KEEPCNT:
        if (!in(value, 1, most_probes))
            return -EINVAL;
        tp.keepalive_probes = u8(value);
        return 0;
    case TCP_SYNCNT:
        if (!in(value, 1, most_probes))
            return -EINVAL;
        tp.syn_retries = u8(value);
        return 0;
    case TCP_LINGER2:
        if (value < 0)
            tp.linger2 = -1;
        else if (value > sysctl_tcp_fin_timeout / HZ)
            tp.linger2 = 0;
        else
            tp.linger2 = value * HZ;
        return 0;
    case TCP_DEFER_ACCEPT:
        tp.defer_accept = defer_periods(value);
        return 0;
    case TCP_WINDOW_CLAMP:
        if (!value) {
            if (sk.state != TCP_CLOSE)
                return -EINVAL;
            tp.window_clamp = 0;
        } else {
            tp.window_clamp = value < smallest_window_clamp ? small_window_clamp : u32(value);
        }
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

int get_option(sock& sk, int name, int& value)
{
    tcp_protinfo& tp = tcp_of(sk);
    switch (name) {
    case TCP_NODELAY:
        value = tp.nonagle == tcp_nagle_off;
        return 0;
    case TCP_MAXSEG:
        value = tp.mss_cache;
        if (!value && (sk.state == TCP_CLOSE || sk.state == TCP_LISTEN))
            value = tp.user_mss;
        return 0;
    case TCP_CORK:
        value = tp.nonagle == tcp_nagle_cork;
        return 0;
    case TCP_KEEPIDLE:
        value = int(tp.keepalive_time ? tp.keepalive_time : u32(sysctl_tcp_keepalive_time)) / HZ;
        return 0;
    case TCP_KEEPINTVL:
        value = int(tp.keepalive_intvl ? tp.keepalive_intvl : u32(sysctl_tcp_keepalive_intvl)) / HZ;
        return 0;
    case TCP_KEEPCNT:
        value = tp.keepalive_probes ? tp.keepalive_probes : sysctl_tcp_keepalive_probes;
        return 0;
    case TCP_SYNCNT:
        value = tp.syn_retries ? tp.syn_retries : sysctl_tcp_syn_retries;
        return 0;
    case TCP_LINGER2:
        value = tp.linger2 > 0 ? tp.linger2 / HZ : tp.linger2;
        return 0;
    case TCP_DEFER_ACCEPT:
        value = defer_seconds(tp.defer_accept);
        return 0;
    case TCP_WINDOW_CLAMP:
        value = int(tp.window_clamp);
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

} // namespace

int tcp_setsockopt(sock& sk, int level, int name, user_ptr<const void> value, size_t length)
{
    if (level != SOL_TCP)
        return tcp_of(sk).af_specific->setsockopt(sk, level, name, value, length);
    if (length < sizeof(int))
        return -EINVAL;
    int number;
    if (get_user(number, value.as<const int>()))
        return -EFAULT;
    sock_guard locked(sk);
    return set_option(sk, name, number);
}

int tcp_getsockopt(sock& sk, int level, int name, user_ptr<void> value, user_ptr<int> length)
{
    if (level != SOL_TCP)
        return tcp_of(sk).af_specific->getsockopt(sk, level, name, value, length);
    int room;
    if (get_user(room, length))
        return -EFAULT;
    unsigned size = min(unsigned(room), unsigned(sizeof(int)));
    int number;
    if (int error = get_option(sk, name, number))
        return error;
    if (put_user(int(size), length) || copy_to_user(value, &number, size))
        return -EFAULT;
    return 0;
}
