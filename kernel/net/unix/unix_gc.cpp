// Descriptors in flight, and the collector of the cycles they can make.
//
// A message that carries the file of a socket keeps that socket alive, even when the only way to it is
// through that socket's own queue. The collector marks every sock that a process can still reach, and
// frees the descriptor-carrying messages queued on the others; that closes their files, and the cycles.
// It runs only in process context, and a collection started within another returns at once.

#include <kavro/core/semaphore.h>
#include <kavro/vfs/file.h>

#include "unix.h"

constinit atomic_count unix_in_flight_total = 0;

namespace {

constinit semaphore unix_gc_mutex{};
constinit sock* unix_gc_stack = nullptr;

void count_in_flight(file& file, int change)
{
    if (sock* sk = unix_sock_of_file(file)) {
        unix_part(*sk).in_flight += change;
        unix_in_flight_total += change;
    }
}

void unix_count_in_flight(file& file)
{
    count_in_flight(file, +1);
}

void unix_uncount_in_flight(file& file)
{
    count_in_flight(file, -1);
}

void unix_skb_fds_destructor(skbuff& skb)
{
    scm_cookie cookie;
    unix_take_fds(cookie, skb);
    __scm_destroy(cookie);
    sock_wfree(skb);
}

void push(sock& sk)
{
    unix_sock_part& part = unix_part(sk);
    if (part.gc_link != gc_unmarked)
        return;
    sock_hold(sk);
    part.gc_link = unix_gc_stack ? reinterpret_cast<long>(unix_gc_stack) : gc_stack_end;
    unix_gc_stack = &sk;
}

sock* pop()
{
    sock* top = unix_gc_stack;
    if (!top)
        return nullptr;
    long below = unix_part(*top).gc_link;
    unix_gc_stack = below == gc_stack_end ? nullptr : reinterpret_cast<sock*>(below);
    return top;
}

// Whether a process can reach the sock other than through messages in flight. A socket whose file is
// not made yet (an accept under way) belongs to a process too.
bool is_root(sock& sk)
{
    if (!sk.socket)
        return false;
    file* opened = sk.socket->file;
    return !opened || opened->f_count > unix_part(sk).in_flight;
}

template <typename Visit>
void for_each_unix_sock(Visit visit)
{
    for (sock_list& chain : unix_sock_table)
        for (sock_common& common : chain)
            visit(full_sock(common));
}

void mark_from(sock& sk)
{
    for (skbuff& skb : sk.receive_queue) {
        if (scm_fp_list* list = unix_cb(skb).fp)
            for (file* carried : list->carried())
                if (sock* reached = unix_sock_of_file(*carried))
                    push(*reached);
        if (sk.state == TCP_LISTEN && skb.sk)
            push(*skb.sk);
    }
}

} // namespace

sock* unix_sock_of_file(file& file)
{
    inode* node = file.f_dentry ? file.f_dentry->d_inode : nullptr;
    if (!node || !node->i_is_socket)
        return nullptr;
    socket& so = socket_of(*node);
    if (!so.sk || !so.ops || so.ops->family != AF_UNIX)
        return nullptr;
    return so.sk;
}

void unix_carry_fds(scm_cookie& cookie, skbuff& skb)
{
    scm_fp_list* list = exchange(cookie.fp, nullptr);
    for (size_t i = list->count; i-- > 0;)
        unix_count_in_flight(*list->files[i]);
    unix_cb(skb).fp = list;
    skb.destructor = unix_skb_fds_destructor;
}

void unix_take_fds(scm_cookie& cookie, skbuff& skb)
{
    scm_fp_list* list = exchange(unix_cb(skb).fp, nullptr);
    skb.destructor = sock_wfree;
    if (!list)
        return;
    cookie.fp = list;
    for (size_t i = list->count; i-- > 0;)
        unix_uncount_in_flight(*list->files[i]);
}

void unix_collect_garbage()
{
    if (sem_down_trylock(unix_gc_mutex))
        return;
    for_each_unix_sock([](sock& sk) { unix_part(sk).gc_link = gc_unmarked; });
    for_each_unix_sock([](sock& sk) {
        if (is_root(sk))
            push(sk);
    });
    while (sock* sk = pop()) {
        mark_from(*sk);
        sock_put(*sk);
    }

    skb_queue hit;
    for_each_unix_sock([&](sock& sk) {
        unix_sock_part& part = unix_part(sk);
        if (part.gc_link == gc_unmarked) {
            irq_guard atomic;
            for (skbuff* skb = skb_peek(sk.receive_queue); skb;) {
                skbuff* next = skb_next(*skb);
                if (unix_cb(*skb).fp)
                    __skb_queue_tail(hit, __skb_unlink(*skb));
                skb = next;
            }
        }
        part.gc_link = gc_unmarked;
    });
    skb_queue_purge(hit);
    sem_up(unix_gc_mutex);
}
