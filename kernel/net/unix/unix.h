// What the files of the local family share: a sock's local part, the name records and the socket table.
#pragma once

#include <kavro/core/semaphore.h>
#include <kavro/net/sock.h>

// A bound name. A listener shares it with every connection accepted from it.
struct unix_name_record {
    atomic_count refcnt = 1;
    int len = 0;       // significant bytes, the family included
    unsigned hash = 0; // the chain of an abstract name; `unix_fs_chain` for a file-system name
    sockaddr_un name = {};
};

inline constexpr unsigned unix_hash_size = 256;
inline constexpr unsigned unix_fs_chain = unix_hash_size; // the chain of the unbound ones, too
inline constexpr long gc_unmarked = -3;
inline constexpr long gc_stack_end = -1;

struct unix_sock_part {
    unix_name_record* name = nullptr;
    dentry* fs_node = nullptr;  // of a file-system name; holds a reference
    semaphore read_sem = {};    // held by binds and stream readers
    sock_list* list = nullptr;  // the chain it is on
    long gc_link = gc_unmarked; // the collector's mark and stack
    atomic_count in_flight = 0; // references to its file held by queued messages
    wait_queue space_wait = {}; // senders and connectors waiting for room in its queue
};

inline unix_sock_part& unix_part(sock& sk)
{
    return sk.transport_info.as<unix_sock_part>();
}

// What each buffer of the family carries in its control block.
struct unix_skb_parms {
    ucred creds;
    scm_fp_list* fp;
};
static_assert(sizeof(unix_skb_parms) <= sizeof(skbuff::control_block));

inline unix_skb_parms& unix_cb(skbuff& skb)
{
    return skb.control_block.as<unix_skb_parms>();
}

extern sock_list unix_sock_table[unix_hash_size + 1];
extern atomic_count unix_in_flight_total;
extern atomic_count unix_sock_count;

inline bool unix_queue_full(sock& sk)
{
    return sk.receive_queue.qlen > sk.max_ack_backlog;
}

void unix_release_name(unix_name_record* name);
int unix_check_address(socket_address& address, unsigned& hash);
sock* unix_lookup_peer(socket_address& address, int length, int type, unsigned hash, int& error);
int unix_bind_auto(socket& so);
// A sock that passes credentials is known by its name, so one without a name gets one.
int unix_name_for_credentials(socket& so);
long unix_wait_queue_space(sock& target, long timeout);
void unix_fill_sender_name(sock_message& message, sock& sender);

// Descriptors in flight.
sock* unix_sock_of_file(file& file);
void unix_carry_fds(scm_cookie& cookie, skbuff& skb);
void unix_take_fds(scm_cookie& cookie, skbuff& skb);
void unix_collect_garbage();

int unix_dgram_sendmsg(socket& so, sock_message& message, size_t length, scm_cookie& cookie);
int unix_stream_sendmsg(socket& so, sock_message& message, size_t length, scm_cookie& cookie);
int unix_dgram_recvmsg(socket& so, sock_message& message, size_t size, unsigned flags, scm_cookie& cookie);
int unix_stream_recvmsg(socket& so, sock_message& message, size_t size, unsigned flags, scm_cookie& cookie);
