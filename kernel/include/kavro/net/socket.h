// The descriptor side of a socket, and the protocol families that stand behind it.
//
// A socket lives in an inode of its own. Until it has a descriptor it belongs to a `ref<socket>`;
// afterwards to its file.
#pragma once

#include <kavro/abi/signal.h>
#include <kavro/net/message.h>
#include <kavro/net/syscalls.h>
#include <kavro/vfs/fasync.h>
#include <kavro/vfs/inode.h>

class proc_text;
struct sock;

enum class socket_state : u8 { unconnected = 1, connecting, connected, disconnecting };

enum class socket_flag : u32 {
    accept_con = 1 << 16,     // it listens
    async_waitdata = 1 << 17, // a reader sleeps, so new data need no SIGIO
    async_nospace = 1 << 18,  // a writer found no room, so new room needs one
};
FLAG_ENUM(socket_flag);

// Whose name `getname` is to give. The peer of an accepted connection has one even after a reset.
enum class name_of { self, peer, accepted_peer };

// For the operations that a family does not have.
int sock_no_release(socket&);
int sock_no_bind(socket&, socket_address&);
int sock_no_connect(socket&, socket_address&, unsigned);
int sock_no_socketpair(socket&, socket&);
int sock_no_accept(socket&, socket&, unsigned);
int sock_no_getname(socket&, socket_address&, name_of);
unsigned sock_no_poll(file&, socket&, poll_table*);
int sock_no_ioctl(socket&, unsigned, unsigned long);
int sock_no_listen(socket&, int);
int sock_no_shutdown(socket&, int);
int sock_no_setsockopt(socket&, int, int, user_ptr<const void>, size_t);
int sock_no_getsockopt(socket&, int, int, user_ptr<void>, user_ptr<int>);
int sock_no_fcntl(socket& so, unsigned command, unsigned long argument); // gets and sets the owner
int sock_no_sendmsg(socket&, sock_message&, size_t, scm_cookie&);
int sock_no_recvmsg(socket&, sock_message&, size_t, unsigned, scm_cookie&);
int sock_no_mmap(file&, socket&, vm_area_struct&);

struct socket_ops {
    int family;
    int (*release)(socket& so) = sock_no_release;
    int (*bind)(socket& so, socket_address& address) = sock_no_bind;
    int (*connect)(socket& so, socket_address& address, unsigned file_flags) = sock_no_connect;
    int (*socketpair)(socket& first, socket& second) = sock_no_socketpair;
    int (*accept)(socket& listener, socket& accepted, unsigned file_flags) = sock_no_accept;
    int (*getname)(socket& so, socket_address& address, name_of whom) = sock_no_getname;
    unsigned (*poll)(file& file, socket& so, poll_table* table) = sock_no_poll;
    int (*ioctl)(socket& so, unsigned request, unsigned long argument) = sock_no_ioctl;
    int (*listen)(socket& so, int backlog) = sock_no_listen;
    int (*shutdown)(socket& so, int how) = sock_no_shutdown;
    int (*setsockopt)(socket& so, int level, int name, user_ptr<const void> value,
                      size_t length) = sock_no_setsockopt;
    int (*getsockopt)(socket& so, int level, int name, user_ptr<void> value,
                      user_ptr<int> length) = sock_no_getsockopt;
    int (*fcntl)(socket& so, unsigned command, unsigned long argument) = sock_no_fcntl;
    int (*sendmsg)(socket& so, sock_message& message, size_t length, scm_cookie& cookie) = sock_no_sendmsg;
    int (*recvmsg)(socket& so, sock_message& message, size_t size, unsigned flags,
                   scm_cookie& cookie) = sock_no_recvmsg;
    int (*mmap)(file& file, socket& so, vm_area_struct& area) = sock_no_mmap;
};

struct socket {
    socket_state state = socket_state::unconnected;
    ::flags<socket_flag> flags = {}; // soft interrupts change them too: use `socket_mark`
    const socket_ops* ops = nullptr;
    struct inode* inode = nullptr;
    ::fasync_list fasync_list = {};
    struct file* file = nullptr;
    sock* sk = nullptr;
    wait_queue wait = {};
    u16 type = 0;
    bool passcred = false;
};

inline socket& socket_of(inode& node)
{
    return node.i_fs_info.as<socket>();
}

inline void socket_mark(socket& so, socket_flag flag, bool on = true)
{
    irq_guard atomic;
    so.flags.assign(flag, on);
}

struct socket_family {
    int family;
    int (*create)(socket& so, int protocol); // sets `ops`, and makes the sock
};

int sock_register(const socket_family& family);
int sock_unregister(int family);

// A socket has one owner, so its reference cannot be shared.
void sock_release(socket& so);

inline void ref_release(socket& so)
{
    sock_release(so);
}

ref<socket> sock_alloc();
result<ref<socket>> sock_create(int family, int type, int protocol);

// Makes `node`, which is in no cache and never goes away, hold a socket for the kernel's own use.
socket& sock_in_static_inode(inode& node, int type);

// Gives the new descriptor, or an error after releasing the socket.
int sock_map_fd(ref<socket> so);

// The open file of a descriptor, if that is a socket's.
result<ref<file>> socki_lookup(int fd);

// Every send and receive passes through these two.
int sock_sendmsg(socket& so, sock_message& message, size_t length);
int sock_recvmsg(socket& so, sock_message& message, size_t size, unsigned flags);

enum class async_event { any, data, space, urgent };

// Signals those who asked for SIGIO. `reason` is a POLL_* code. Any context; accepts null.
int sock_wake_async(socket* so, async_event event, int reason);

// The level SOL_SOCKET.
int sock_setsockopt(socket& so, int name, user_ptr<const void> value, size_t length);
int sock_getsockopt(socket& so, int name, user_ptr<void> value, user_ptr<int> length);

// How a getsockopt ends: copies at most `room` bytes of the value, and reports how many.
int put_option_value(const void* value, size_t size, int room, user_ptr<void> to, user_ptr<int> length);

void sock_get_usage_info(proc_text& text);

// The families that are built in.
void packet_family_init();
void unix_proto_init();
void inet_proto_init();
