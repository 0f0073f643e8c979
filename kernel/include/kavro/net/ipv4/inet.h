// The AF_INET family: what its socks have in common, and what it needs of a transport.
#pragma once

#include <kavro/net/ipv4/ip.h>

struct mc_membership;

// The control messages that a receive gives.
enum class ip_cmsg : u32 { pktinfo = 1, ttl = 2, tos = 4, recvopts = 8, retopts = 16 };
FLAG_ENUM(ip_cmsg);

struct inet_protinfo {
    u8 ttl = ip_default_ttl;
    u8 tos = 0;
    flags<ip_cmsg> cmsg_flags = {};
    ip_stored_options* opt = nullptr; // from kmalloc; replaced under the sock's lock
    bool hdrincl = false;             // the program writes the IP header
    u8 mc_ttl = 1;
    bool mc_loop = true;
    bool recverr = false; // errors go to the error queue
    u8 pmtudisc = IP_PMTUDISC_WANT;
    int mc_index = 0; // the device and the source for multicasts; 0 for the route's choice
    ip_address mc_addr = 0;
    mc_membership* mc_list = nullptr;
};

inline inet_protinfo& inet_of(sock& sk)
{
    return sk.protinfo.as<inet_protinfo>();
}

inline bool ip_dont_fragment(sock& sk, const dst_cache_entry& route)
{
    u8 mode = inet_of(sk).pmtudisc;
    return mode == IP_PMTUDISC_DO || (mode == IP_PMTUDISC_WANT && !route.locked.has(dst_lock::pmtu));
}

// The type of service for the sock's route lookups.
inline u8 inet_route_tos(sock& sk)
{
    return (inet_of(sk).tos & IPTOS_TOS_MASK) | (sk.dontroute ? RTO_ONLINK : 0);
}

// The family holds the sock's lock around `get_port`, `hash`, `shutdown`, `listen`, and a stream's `connect`
// and `disconnect`; the others take it themselves if they need it.
struct transport_ops {
    void (*close)(sock& sk, long linger_ticks) = nullptr;
    int (*connect)(sock& sk, const socket_address& address) = nullptr;
    int (*disconnect)(sock& sk, unsigned file_flags) = nullptr;
    int (*listen)(sock& sk) = nullptr; // makes a closed sock a listener
    result<sock*> (*accept)(sock& sk, unsigned file_flags) = nullptr;
    unsigned (*poll)(file& file, socket& so, poll_table* table) = datagram_poll;
    int (*ioctl)(sock& sk, unsigned request, unsigned long argument) = nullptr;
    int (*init)(sock& sk) = nullptr;
    void (*destroy)(sock& sk) = nullptr;
    void (*shutdown)(sock& sk, flags<shut> how) = nullptr;
    int (*setsockopt)(sock& sk, int level, int name, user_ptr<const void> value,
                      size_t length) = ip_setsockopt;
    int (*getsockopt)(sock& sk, int level, int name, user_ptr<void> value,
                      user_ptr<int> length) = ip_getsockopt;
    void (*set_ip_options_length)(sock& sk, size_t length) = nullptr; // under the lock
    int (*sendmsg)(sock& sk, sock_message& message, size_t length) = nullptr;
    int (*recvmsg)(sock& sk, sock_message& message, size_t size, bool nonblocking, unsigned flags) = nullptr;
    int (*bind)(sock& sk, const socket_address& address) = nullptr; // in place of the family's
    int (*backlog_rcv)(sock& sk, skb_ref skb) = nullptr;
    void (*hash)(sock& sk) = nullptr;
    void (*unhash)(sock& sk) = nullptr;
    int (*get_port)(sock& sk, u16 port) = nullptr; // sets `num`; port 0 asks for any; not 0: taken
    const char* name = nullptr;
    mutable int inuse = 0; // socks in its lookup tables
};

// A protocol's lookup chains: each sock in one holds a reference and counts in its protocol's `inuse`.
// Soft interrupts look them up, so both hold those off.
void inet_hash_into(sock_list& chain, sock& sk, const transport_ops& protocol);
void inet_unhash_from_chain(sock& sk, const transport_ops& protocol);

extern const transport_ops tcp_transport_ops;
extern const transport_ops udp_transport_ops;
extern const transport_ops raw_transport_ops;

extern const socket_family inet_family_ops;
extern const socket_ops inet_stream_ops;
extern const socket_ops inet_dgram_ops;

// From which ports are chosen for socks that asked for none.
struct port_range {
    int low;
    int high;
};

extern port_range local_port_range;

void inet_sock_destruct(sock& sk);

// The IP control messages of a send; options go into the caller's record, and `cookie.opt` points there.
int ip_cmsg_send(span<const u8> control, ip_send_cookie& cookie, ip_stored_options& options);

// Adds the control messages that the sock asked for about a received packet.
void ip_cmsg_recv(sock_message& message, skbuff& skb);

// Queues a report of an ICMP error about a datagram of the sock; `payload` is what the message quotes
// behind the transport header.
void ip_icmp_error(sock& sk, skbuff& skb, int error, be16 port, u32 info, u8* payload);

// Reads one report of the error queue. Gives the bytes copied, or an error.
int ip_recv_error(sock& sk, sock_message& message, size_t length);

// A private copy of the sock's options, so that a send that sleeps cannot see them freed. False when it
// has none.
bool inet_copy_options(sock& sk, ip_stored_options& copy);

// Joins and leaves a group for the sock.
int ip_mc_sock_join(sock& sk, const mc_request& request);
int ip_mc_sock_leave(sock& sk, const mc_request& request);

// Leaves every group that the sock joined.
void ip_mc_sock_drop_all(sock& sk);

// The /proc/net texts of the transports.
void udp_proc_init();
void raw_proc_init();

// The end of a sock that has nothing more to say: destroys, unhashes and orphans it, and drops its reference.
void inet_sock_drop(sock& sk);

// A raw sock for the kernel's own messages, in a static inode. It receives nothing and never sleeps.
sock* inet_control_sock(inode& node, u8 protocol);

// The lines of /proc/net/tcp, udp and raw are all padded to one width.
inline constexpr size_t inet_proc_line_width = 127;

// The line that heads each of them.
void inet_print_sock_heading(proc_text& text);

// The line of a UDP or raw sock at `slot` of its hash; a raw sock has no remote port.
void inet_print_datagram_sock(proc_text& text, size_t slot, sock& sk, u16 remote_port);
