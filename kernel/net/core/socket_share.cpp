// The memory that socket buffers may hold: a share of the machine, and each user's part of it.
//
// All socks together may hold only a share of the memory in charged buffers, or unread queues would leave no
// page for files and processes. Within the share, no user but root holds more than a part, and all of them
// together leave a reserve that root's socks and the network's own always find: one user's hoard neither
// shuts the other users out nor stops the traffic of the administrator. Root's socks and those made where no
// process asked for them have no user record and count only against the whole share.
//
// Charges and refunds run wherever buffers are made and freed, interrupt handlers included, so counts change
// with interrupts off. Records are found and made in process context; a sock holds its record, and the last
// sock to go frees it, wherever that happens.
#include <kavro/core/task.h>
#include <kavro/memory/page.h>
#include <kavro/memory/slab.h>
#include <kavro/net/sock.h>

constinit atomic_count socket_memory_charged;
constinit wait_queue socket_memory_wait;

struct socket_user {
    socket_user* next = nullptr; // in its chain
    uid_t uid = 0;
    int socks = 0; // that are charged to it
    atomic_count charged = 0;
};

namespace {

// Socket buffers may hold an eighth of all memory. Of that share one user other than root holds at most a
// quarter, and all such users together leave an eighth to root and the network.
constexpr u32 socket_memory_share = 8;
constexpr int user_part = 4;
constexpr int root_reserve = 8;

constexpr size_t user_chains = 16;

constinit object_cache<socket_user> user_cache;
constinit socket_user* user_chain_heads[user_chains];

socket_user*& chain_of(uid_t uid)
{
    return user_chain_heads[uid % user_chains];
}

int share_bytes()
{
    return static_cast<int>(num_physpages / socket_memory_share * PAGE_SIZE);
}

int users_bytes()
{
    return share_bytes() - share_bytes() / root_reserve;
}

int part_bytes()
{
    return share_bytes() / user_part;
}

bool room_left(const socket_user* user, int total)
{
    if (!user)
        return total < share_bytes();
    return total < users_bytes() && user->charged < part_bytes();
}

bool fell_below(int before, int after, int bound)
{
    return before >= bound && after < bound;
}

void release_user(socket_user* user)
{
    if (!user)
        return;
    irq_guard atomic;
    if (--user->socks)
        return;
    socket_user** link = &chain_of(user->uid);
    while (*link != user)
        link = &(*link)->next;
    *link = user->next;
    user_cache.free(*user);
}

} // namespace

bool charge_to_current_user(sock& sk)
{
    uid_t uid = current->fsuid;
    if (uid == 0)
        return true;
    socket_user* fresh = nullptr;
    for (;;) {
        {
            irq_guard atomic;
            for (socket_user* user = chain_of(uid); user; user = user->next) {
                if (user->uid == uid) {
                    user->socks++;
                    sk.charged_user = user;
                    break;
                }
            }
            if (!sk.charged_user && fresh) {
                fresh->next = chain_of(uid);
                chain_of(uid) = fresh;
                fresh->socks = 1;
                sk.charged_user = exchange(fresh, nullptr);
            }
        }
        if (sk.charged_user) {
            if (fresh)
                user_cache.free(*fresh);
            return true;
        }
        // The allocation may sleep, and another sock of the same user may make the record meanwhile.
        fresh = user_cache.alloc(MEM_KERNEL);
        if (!fresh)
            return false;
        fresh->uid = uid;
    }
}

void share_charged_user(sock& sk, const sock& from)
{
    irq_guard atomic;
    sk.charged_user = from.charged_user;
    if (sk.charged_user)
        sk.charged_user->socks++;
}

void forget_charged_user(sock& sk)
{
    release_user(exchange(sk.charged_user, nullptr));
}

bool socket_memory_has_room(const sock& sk)
{
    return room_left(sk.charged_user, socket_memory_charged);
}

void charge_socket_memory(sock& sk, atomic_count& counter, int bytes)
{
    irq_guard atomic;
    counter += bytes;
    socket_memory_charged += bytes;
    if (sk.charged_user)
        sk.charged_user->charged += bytes;
}

// Whoever waits for room hears when a bound that may have held it back is no longer reached.
void refund_socket_memory(sock& sk, atomic_count& counter, int bytes)
{
    irq_guard atomic;
    counter -= bytes;
    int total = socket_memory_charged;
    socket_memory_charged -= bytes;
    bool room =
        fell_below(total, total - bytes, share_bytes()) || fell_below(total, total - bytes, users_bytes());
    if (socket_user* user = sk.charged_user) {
        int charged = user->charged;
        user->charged -= bytes;
        room = room || fell_below(charged, charged - bytes, part_bytes());
    }
    if (room && socket_memory_wait.has_sleepers())
        wake_queue_interruptible_all(socket_memory_wait);
}

void socket_share_init()
{
    if (!user_cache.create("socket_user"))
        panic("socket_share_init: no cache");
}
