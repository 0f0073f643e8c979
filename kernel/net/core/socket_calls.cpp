// The socket system calls, and socketcall, which carries them all through one number.
//
// Each call holds a reference to the socket's file from the lookup to its return, so a close by another
// thread cannot take the socket away meanwhile. Addresses pass through a kernel copy of fixed size.

#include <asm/uaccess.h>
#include <kavro/lib/scope_exit.h>
#include <kavro/memory/slab.h>
#include <kavro/net/sock.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/syscalls.h>

namespace {

constexpr size_t fast_vector_elements = 8;
constexpr size_t fast_control_bytes = 32;

// The socket of a descriptor, and the reference to its file that keeps it.
struct socket_handle {
    ref<file> opened;
    socket* so = nullptr;
    int error = 0;

    explicit socket_handle(int fd)
    {
        result<ref<file>> found = socki_lookup(fd);
        if (!found) {
            error = found.error();
            return;
        }
        opened = found.take();
        so = &socket_of(inode_of(*opened));
    }

    explicit operator bool() const { return so != nullptr; }
    socket* operator->() const { return so; }
    socket& operator*() const { return *so; }
    unsigned nonblocking_flag() const { return is_nonblocking(*opened) ? MSG_DONTWAIT : 0; }
};

// A vector of up to eight elements on the stack, or in the sock's option memory.
class kernel_vector : pinned {
public:
    kernel_vector(socket& so, size_t count) : so_(so), count_(count)
    {
        if (count <= fast_vector_elements) {
            elements_ = fast_;
            return;
        }
        if (count > UIO_MAXIOV) {
            error_ = -EINVAL;
            return;
        }
        elements_ =
            so.sk ? static_cast<iovec*>(sock_kmalloc(*so.sk, count * sizeof(iovec), MEM_KERNEL)) : nullptr;
        if (!elements_)
            error_ = -ENOMEM;
    }

    ~kernel_vector()
    {
        if (elements_ && elements_ != fast_)
            sock_kfree_s(*so_.sk, elements_, count_ * sizeof(iovec));
    }

    int error() const { return error_; }
    span<iovec> elements() const { return {elements_, count_}; }

private:
    socket& so_;
    size_t count_;
    iovec* elements_ = nullptr;
    int error_ = 0;
    iovec fast_[fast_vector_elements] = {};
};

long do_sendto(int fd, user_ptr<void> buffer, size_t size, unsigned flags, user_ptr<const void> address,
               int length)
{
    socket_handle so(fd);
    if (!so)
        return so.error;
    iovec element{.iov_base = buffer, .iov_len = size};
    socket_address name;
    sock_message message{.iov = &element};
    if (address) {
        if (int error = copy_sockaddr_from_user(address, length, name))
            return error;
        message.name = &name;
    }
    message.flags = flags | so.nonblocking_flag();
    return sock_sendmsg(*so, message, size);
}

long do_recvfrom(int fd, user_ptr<void> buffer, size_t size, unsigned flags, user_ptr<void> address,
                 user_ptr<int> length)
{
    socket_handle so(fd);
    if (!so)
        return so.error;
    iovec element{.iov_base = buffer, .iov_len = size};
    socket_address name; // cleared, so a name filled in part shows nothing of the kernel
    sock_message message{.name = &name, .iov = &element};
    int done = sock_recvmsg(*so, message, size, flags | so.nonblocking_flag());
    if (done >= 0 && address && name.length)
        if (int error = copy_sockaddr_to_user(name, address, length))
            return error;
    return done;
}

long do_getname(int fd, user_ptr<void> address, user_ptr<int> length, name_of whom)
{
    socket_handle so(fd);
    if (!so)
        return so.error;
    socket_address name;
    if (int error = so->ops->getname(*so, name, whom))
        return error;
    return copy_sockaddr_to_user(name, address, length);
}

} // namespace

int copy_sockaddr_from_user(user_ptr<const void> from, int length, socket_address& address)
{
    if (static_cast<unsigned>(length) > socket_address::capacity)
        return -EINVAL;
    address.length = static_cast<size_t>(length);
    if (length == 0)
        return 0;
    return copy_from_user(&address.bytes, from, address.length) ? -EFAULT : 0;
}

int copy_sockaddr_to_user(const socket_address& address, user_ptr<void> to, user_ptr<int> length)
{
    int room;
    if (get_user(room, length))
        return -EFAULT;
    int count = min(room, static_cast<int>(address.length));
    if (static_cast<unsigned>(count) > socket_address::capacity)
        return -EINVAL;
    if (count && copy_to_user(to, &address.bytes, static_cast<size_t>(count)))
        return -EFAULT;
    return put_user(static_cast<int>(address.length), length);
}

long sys_socket(int family, int type, int protocol)
{
    result<ref<socket>> made = sock_create(family, type, protocol);
    if (!made)
        return made.error();
    return sock_map_fd(made.take());
}

long sys_socketpair(int family, int type, int protocol, user_ptr<int> pair)
{
    result<ref<socket>> first = sock_create(family, type, protocol);
    if (!first)
        return first.error();
    result<ref<socket>> second = sock_create(family, type, protocol);
    if (!second)
        return second.error();
    if (int error = first->ops->socketpair(*first, *second))
        return error;
    int first_fd = sock_map_fd(first.take());
    if (first_fd < 0)
        return first_fd;
    int second_fd = sock_map_fd(second.take());
    if (second_fd < 0) {
        sys_close(static_cast<unsigned>(first_fd));
        return second_fd;
    }
    if (put_user(first_fd, pair) || put_user(second_fd, pair + 1)) {
        sys_close(static_cast<unsigned>(first_fd));
        sys_close(static_cast<unsigned>(second_fd));
        return -EFAULT;
    }
    return 0;
}

long sys_bind(int fd, user_ptr<const void> address, int length)
{
    socket_handle so(fd);
    if (!so)
        return so.error;
    socket_address name;
    if (int error = copy_sockaddr_from_user(address, length, name))
        return error;
    return so->ops->bind(*so, name);
}

long sys_connect(int fd, user_ptr<const void> address, int length)
{
    socket_handle so(fd);
    if (!so)
        return so.error;
    socket_address name;
    if (int error = copy_sockaddr_from_user(address, length, name))
        return error;
    return so->ops->connect(*so, name, so.opened->f_flags);
}

long sys_listen(int fd, int backlog)
{
    socket_handle so(fd);
    if (!so)
        return so.error;
    if (static_cast<unsigned>(backlog) > SOMAXCONN)
        backlog = SOMAXCONN;
    return so->ops->listen(*so, backlog);
}

long sys_accept(int fd, user_ptr<void> address, user_ptr<int> length)
{
    socket_handle so(fd);
    if (!so)
        return so.error;
    ref<socket> accepted = sock_alloc();
    if (!accepted)
        return -EMFILE;
    accepted->type = so->type;
    accepted->ops = so->ops;
    if (int error = so->ops->accept(*so, *accepted, so.opened->f_flags))
        return error;
    if (address) {
        socket_address name;
        if (accepted->ops->getname(*accepted, name, name_of::accepted_peer) < 0)
            return -ECONNABORTED;
        if (int error = copy_sockaddr_to_user(name, address, length))
            return error;
    }
    return sock_map_fd(move(accepted));
}

long sys_getsockname(int fd, user_ptr<void> address, user_ptr<int> length)
{
    return do_getname(fd, address, length, name_of::self);
}

long sys_getpeername(int fd, user_ptr<void> address, user_ptr<int> length)
{
    return do_getname(fd, address, length, name_of::peer);
}

long sys_sendto(int fd, user_ptr<void> buffer, size_t size, unsigned flags, user_ptr<const void> address,
                int length)
{
    return do_sendto(fd, buffer, size, flags, address, length);
}

long sys_send(int fd, user_ptr<void> buffer, size_t size, unsigned flags)
{
    return do_sendto(fd, buffer, size, flags, nullptr, 0);
}

long sys_recvfrom(int fd, user_ptr<void> buffer, size_t size, unsigned flags, user_ptr<void> address,
                  user_ptr<int> length)
{
    return do_recvfrom(fd, buffer, size, flags, address, length);
}

long sys_recv(int fd, user_ptr<void> buffer, size_t size, unsigned flags)
{
    return do_recvfrom(fd, buffer, size, flags, nullptr, nullptr);
}

long sys_setsockopt(int fd, int level, int name, user_ptr<const void> value, int length)
{
    socket_handle so(fd);
    if (!so)
        return so.error;
    if (level == SOL_SOCKET)
        return sock_setsockopt(*so, name, value, static_cast<size_t>(length));
    return so->ops->setsockopt(*so, level, name, value, static_cast<size_t>(length));
}

long sys_getsockopt(int fd, int level, int name, user_ptr<void> value, user_ptr<int> length)
{
    socket_handle so(fd);
    if (!so)
        return so.error;
    if (level == SOL_SOCKET)
        return sock_getsockopt(*so, name, value, length);
    return so->ops->getsockopt(*so, level, name, value, length);
}

long sys_shutdown(int fd, int how)
{
    socket_handle so(fd);
    if (!so)
        return so.error;
    return so->ops->shutdown(*so, how);
}

long sys_sendmsg(int fd, user_ptr<const msghdr> user_header, unsigned flags)
{
    msghdr header;
    if (copy_from_user(&header, user_header, sizeof header))
        return -EFAULT;
    socket_handle so(fd);
    if (!so)
        return so.error;
    kernel_vector vector(*so, header.msg_iovlen);
    if (int error = vector.error())
        return error;
    socket_address name;
    sock_message message{.iov = vector.elements().data()};
    if (header.msg_namelen) {
        if (int error = copy_sockaddr_from_user(header.msg_name, header.msg_namelen, name))
            return error;
        message.name = &name;
    }
    int total = verify_iovec(header.msg_iov, vector.elements());
    if (total < 0)
        return total;

    if (static_cast<int>(header.msg_controllen) < 0)
        return -ENOBUFS;
    u8 fast_control[fast_control_bytes];
    u8* control = fast_control;
    size_t control_length = header.msg_controllen;
    scope_exit free_control([&] {
        if (control != fast_control)
            sock_kfree_s(*so->sk, control, control_length);
    });
    if (control_length > fast_control_bytes) {
        control = so->sk ? static_cast<u8*>(sock_kmalloc(*so->sk, control_length, MEM_KERNEL)) : nullptr;
        if (!control) {
            control = fast_control;
            return -ENOBUFS;
        }
    }
    if (control_length) {
        if (copy_from_user(control, header.msg_control.template as<const void>(), control_length))
            return -EFAULT;
        message.control = {control, control_length};
    }
    message.flags = flags | so.nonblocking_flag();
    return sock_sendmsg(*so, message, static_cast<size_t>(total));
}

long sys_recvmsg(int fd, user_ptr<msghdr> user_header, unsigned flags)
{
    msghdr header;
    if (copy_from_user(&header, user_header, sizeof header))
        return -EFAULT;
    socket_handle so(fd);
    if (!so)
        return so.error;
    kernel_vector vector(*so, header.msg_iovlen);
    if (int error = vector.error())
        return error;
    int total = verify_iovec(header.msg_iov, vector.elements());
    if (total < 0)
        return total;
    socket_address name; // cleared: see recvfrom
    sock_message message{.name = &name, .iov = vector.elements().data()};
    user_ptr<u8> control_start = header.msg_control.template as<u8>();
    message.control_out = control_start;
    message.control_room = header.msg_controllen;
    int done = sock_recvmsg(*so, message, static_cast<size_t>(total), flags | so.nonblocking_flag());
    if (done < 0)
        return done;
    if (header.msg_name && name.length)
        if (int error = copy_sockaddr_to_user(name, header.msg_name, user_header.field(&msghdr::msg_namelen)))
            return error;
    if (put_user(message.flags, user_header.field(&msghdr::msg_flags)))
        return -EFAULT;
    size_t produced = message.control_out - control_start;
    if (put_user(produced, user_header.field(&msghdr::msg_controllen)))
        return -EFAULT;
    return done;
}

long sys_socketcall(int call, user_ptr<const u32> arguments)
{
    static constexpr u8 argument_bytes[] = {0,  12, 12, 12, 8, 12, 12, 12, 16,
                                            16, 16, 24, 24, 8, 20, 20, 12, 12};
    if (call < 1 || call > 17)
        return -EINVAL;
    u32 a[6] = {};
    if (copy_from_user(a, arguments, argument_bytes[call]))
        return -EFAULT;
    auto i = [&](int index) { return static_cast<int>(a[index]); };
    auto p = [&]<typename T = void>(int index) { return user_ptr<T>(a[index]); };
    switch (static_cast<socket_call>(call)) {
    case socket_call::socket:
        return sys_socket(i(0), i(1), i(2));
    case socket_call::bind:
        return sys_bind(i(0), p(1), i(2));
    case socket_call::connect:
        return sys_connect(i(0), p(1), i(2));
    case socket_call::listen:
        return sys_listen(i(0), i(1));
    case socket_call::accept:
        return sys_accept(i(0), p(1), p.operator()<int>(2));
    case socket_call::getsockname:
        return sys_getsockname(i(0), p(1), p.operator()<int>(2));
    case socket_call::getpeername:
        return sys_getpeername(i(0), p(1), p.operator()<int>(2));
    case socket_call::socketpair:
        return sys_socketpair(i(0), i(1), i(2), p.operator()<int>(3));
    case socket_call::send:
        return sys_send(i(0), p(1), a[2], a[3]);
    case socket_call::recv:
        return sys_recv(i(0), p(1), a[2], a[3]);
    case socket_call::sendto:
        return sys_sendto(i(0), p(1), a[2], a[3], p(4), i(5));
    case socket_call::recvfrom:
        return sys_recvfrom(i(0), p(1), a[2], a[3], p(4), p.operator()<int>(5));
    case socket_call::shutdown:
        return sys_shutdown(i(0), i(1));
    case socket_call::setsockopt:
        return sys_setsockopt(i(0), i(1), i(2), p(3), i(4));
    case socket_call::getsockopt:
        return sys_getsockopt(i(0), i(1), i(2), p(3), p.operator()<int>(4));
    case socket_call::sendmsg:
        return sys_sendmsg(i(0), p.operator()<const msghdr>(1), a[2]);
    case socket_call::recvmsg:
        return sys_recvmsg(i(0), p.operator()<msghdr>(1), a[2]);
    }
    return -EINVAL;
}
