// Sockets as open files: the families behind them, their files and descriptors, and the two message paths
// that every send and receive takes.
//
// A socket lives in an inode of its own. Until it has a file it is released by its `ref<socket>`; then its
// file's last reference releases it, and the inode goes with the file's directory entry.

#include <asm/uaccess.h>
#include <kavro/core/log.h>
#include <kavro/core/task.h>
#include <kavro/memory/slab.h>
#include <kavro/net/sock.h>
#include <kavro/proc/proc_entry.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/poll.h>

// Connects files and descriptors to the protocol operations of a socket's family. `sock_create`
// picks a registered family and lets it set up a socket in a new inode; `sock_map_fd` gives that
// socket a file, and `socki_lookup` leads back from a descriptor to it. File reads and writes
// become messages in `transfer` and go on through `sock_sendmsg` and `sock_recvmsg`, which keep
// credentials and passed descriptors in a cookie around the family's own call. `sock_layer_init`
// must run first, since it empties the family table and creates the caches.
constinit atomic_count sockets_in_use = 0;

namespace {

constinit const socket_family* socket_families[NPROTO] = {};
constinit bool warned_inet_packet = false;

socket& socket_of_file(file& file)
{
    return socket_of(inode_of(file));
}

unsigned message_flags_for(const file& file)
{
    return is_nonblocking(file) ? MSG_DONTWAIT : 0;
}

// A plain read or write is a message without address or control data. The file's nonblocking mode
// becomes MSG_DONTWAIT for this one call, and each write to a SOCK_SEQPACKET socket ends a record,
// hence MSG_EOR.
ssize_t transfer(file& file, iovec* vector, size_t count, size_t total, bool sending)
{
    socket& so = socket_of_file(file);
    sock_message message{.iov = vector};
    (void)count;
    unsigned flags = message_flags_for(file);
    if (sending) {
        if (so.type == SOCK_SEQPACKET)
            flags |= MSG_EOR;
        message.flags = flags;
        return sock_sendmsg(so, message, total);
    }
    return sock_recvmsg(so, message, total, flags);
}

loff_t sock_lseek(file&, loff_t, int)
{
    return -ESPIPE;
}

ssize_t sock_read(file& file, user_ptr<char> buffer, size_t size, loff_t& position)
{
    if (is_positioned(file, position))
        return -ESPIPE;
    if (size == 0)
        return 0;
    iovec element{.iov_base = abi_ptr<void>(buffer.address()), .iov_len = size};
    return transfer(file, &element, 1, size, false);
}

ssize_t sock_write(file& file, user_ptr<const char> buffer, size_t size, loff_t& position)
{
    if (is_positioned(file, position))
        return -ESPIPE;
    if (size == 0)
        return 0;
    iovec element{.iov_base = abi_ptr<void>(buffer.address()), .iov_len = size};
    return transfer(file, &element, 1, size, true);
}

size_t vector_total(const iovec* vector, size_t count)
{
    size_t total = 0;
    for (size_t i = 0; i < count; i++)
        total += vector[i].iov_len;
    return total;
}

ssize_t sock_readv(file& file, iovec* vector, size_t count, loff_t&)
{
    return transfer(file, vector, count, vector_total(vector, count), false);
}

ssize_t sock_writev(file& file, iovec* vector, size_t count, loff_t&)
{
    return transfer(file, vector, count, vector_total(vector, count), true);
}

unsigned sock_poll(file& file, poll_table* table)
{
    socket& so = socket_of_file(file);
    return so.ops->poll(file, so, table);
}

int sock_ioctl(inode&, file& file, unsigned request, unsigned long argument)
{
    socket& so = socket_of_file(file);
    return so.ops->ioctl(so, request, argument);
}

int sock_mmap(file& file, vm_area_struct& area)
{
    socket& so = socket_of_file(file);
    return so.ops->mmap(file, so, area);
}

// A socket records a single file, set by `sock_map_fd`, so opening its inode for a second one is
// refused.
int sock_no_open(inode&, file&)
{
    return -ENXIO;
}

// Adds, updates or removes this file's entry in the signal list. The entry is allocated before the
// lock is taken; if the file is already listed, only `fd` changes and `fresh` frees the spare on
// return. The sock lock keeps other changers out, and interrupts go off just while the links
// change.
int sock_fasync(int fd, file& file, bool on)
{
    owned<fasync_entry> fresh;
    if (on) {
        fresh.reset(kmalloc_object<fasync_entry>(MEM_KERNEL));
        if (!fresh)
            return -ENOMEM;
    }
    socket& so = socket_of_file(file);
    if (!so.sk)
        return -EINVAL;
    sock_guard locked(*so.sk);
    fasync_entry* found = nullptr;
    for (fasync_entry& entry : so.fasync_list)
        if (entry.file == &file)
            found = &entry;
    if (on) {
        if (found) {
            found->fd = fd;
        } else {
            fresh->fd = fd;
            fresh->file = &file;
            irq_guard atomic;
            so.fasync_list.push_front(*fresh.detach());
        }
    } else if (found) {
        {
            irq_guard atomic;
            so.fasync_list.remove(*found);
        }
        kfree(found);
    }
    return 0;
}

int sock_close(inode& node, file& file)
{
    // Must come before the release: it needs the sock for its lock, and `sock_release` complains
    // about entries left in the list. The -1 is not used when removing.
    sock_fasync(-1, file, false);
    sock_release(socket_of(node));
    return 0;
}

constinit const file_operations socket_file_ops = {
    .llseek = sock_lseek,
    .read = sock_read,
    .write = sock_write,
    .poll = sock_poll,
    .ioctl = sock_ioctl,
    .mmap = sock_mmap,
    .open = sock_no_open,
    .release = sock_close,
    .fasync = sock_fasync,
    .readv = sock_readv,
    .writev = sock_writev,
};

void send_async_signal(socket& so, int signal, int reason)
{
    kill_fasync(so.fasync_list, signal, reason);
}

} // namespace

ref<socket> sock_alloc()
{
    ref<inode> node = get_empty_inode();
    if (!node)
        return nullptr;
    node->i_mode = S_IFSOCK | 0777;
    node->i_is_socket = true;
    node->i_uid = current->fsuid;
    node->i_gid = current->fsgid;
    socket* so = construct<socket>(&node->i_fs_info.as<socket>());
    so->inode = node.detach();
    ++sockets_in_use;
    return adopt_ref(so);
}

void sock_release(socket& so)
{
    // `ops` is still null if the family's `create` failed before setting it.
    if (so.ops)
        so.ops->release(so);
    if (!so.fasync_list.empty())
        printk("<3>sock_release: fasync list not empty!\n");
    --sockets_in_use;
    // Without a file the socket itself holds the inode and gives it up here. With one, the
    // directory entry holds it, and a second `iput` would free it too early. The socket lives
    // inside the inode, so nothing may touch it after `iput`.
    if (!so.file)
        iput(so.inode);
    else
        so.file = nullptr;
}

socket& sock_in_static_inode(inode& node, int type)
{
    node.i_mode = S_IFSOCK | 0777;
    node.i_is_socket = true;
    socket* so = construct<socket>(&node.i_fs_info.as<socket>());
    so->inode = &node;
    so->type = static_cast<u16>(type);
    return *so;
}

// Takes the socket over in every case. On failure `so` goes out of scope with `file` still null,
// so the socket and its inode are released; on success it is detached and the file's close does
// the release.
int sock_map_fd(ref<socket> so)
{
    int fd = get_unused_fd();
    if (fd < 0)
        return fd;
    ref<file> opened = adopt_ref(get_empty_filp());
    if (!opened) {
        release_unused_fd(fd);
        return -ENFILE;
    }
    ref<dentry> entry = d_alloc_root(share_ref(so->inode));
    if (!entry) {
        put_filp(*opened.detach());
        release_unused_fd(fd);
        return -ENOMEM;
    }
    // From now on the directory entry holds the inode.
    iput(so->inode);
    opened->f_dentry = entry.detach();
    opened->f_op = &socket_file_ops;
    opened->f_mode = file_mode::read | file_mode::write;
    opened->f_pos = 0;
    opened->f_flags = O_RDWR;
    so->file = opened.get();
    (void)so.detach();
    // Installed last, because from here on other threads sharing the table can use the descriptor
    // and must find the file complete.
    install_fd(fd, move(opened));
    return fd;
}

// The caller gets a reference to the file, not the socket; holding it keeps the socket from being
// released during the call.
result<ref<file>> socki_lookup(int fd)
{
    ref<file> opened = get_file_ref(static_cast<unsigned>(fd));
    if (!opened || fd < 0)
        return fail(-EBADF);
    inode* node = opened->f_dentry ? opened->f_dentry->d_inode : nullptr;
    if (!node || !node->i_is_socket)
        return fail(-ENOTSOCK);
    socket& so = socket_of(*node);
    if (so.file != opened.get()) {
        printk("<3>socki_lookup: socket file changed!\n");
        so.file = opened.get();
    }
    return opened;
}

int sock_register(const socket_family& family)
{
    if (family.family < 0 || family.family >= NPROTO) {
        printk("<2>protocol %d >= NPROTO(%d)\n", family.family, NPROTO);
        return -ENOBUFS;
    }
    if (socket_families[family.family])
        return -EEXIST;
    // Only the pointer is kept, so the family record must stay in place until `sock_unregister`.
    socket_families[family.family] = &family;
    return 0;
}

int sock_unregister(int family)
{
    if (static_cast<unsigned>(family) >= NPROTO)
        return -EPERM;
    socket_families[family] = nullptr;
    return 0;
}

result<ref<socket>> sock_create(int family, int type, int protocol)
{
    if (static_cast<unsigned>(family) >= NPROTO)
        return fail(-EINVAL);
    if (family == AF_INET && type == SOCK_PACKET) {
        // The exchange sets the flag as it reads it, so the notice appears once, not at each call.
        if (!exchange(warned_inet_packet, true))
            printk("<6>%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->command_name);
        family = AF_PACKET;
    }
    const socket_family* registered = socket_families[family];
    if (!registered)
        return fail(-EINVAL);
    ref<socket> so = sock_alloc();
    if (!so) {
        printk("<4>socket: no more sockets\n");
        return fail(-ENFILE);
    }
    so->type = static_cast<u16>(type);
    // On failure the return drops `so`, and `sock_release` undoes whatever `sock_alloc` did.
    if (int error = registered->create(*so, protocol); error < 0)
        return fail(error);
    return so;
}

int sock_sendmsg(socket& so, sock_message& message, size_t length)
{
    scm_cookie cookie;
    cookie.creds = {current->pid, current->uid, current->gid};
    if (!message.control.empty())
        if (int error = __scm_send(message, cookie); error < 0)
            return error;
    return so.ops->sendmsg(so, message, length, cookie);
}

int sock_recvmsg(socket& so, sock_message& message, size_t size, unsigned flags)
{
    scm_cookie cookie;
    int done = so.ops->recvmsg(so, message, size, flags, cookie);
    if (done < 0)
        return done;
    // The receiver gave no room for control data. It learns through MSG_CTRUNC that something was
    // lost, and the passed files are let go here because no descriptor will ever refer to them.
    if (!message.control_out) {
        if (so.passcred || cookie.fp)
            message.flags |= MSG_CTRUNC;
        if (cookie.fp)
            __scm_destroy(cookie);
        return done;
    }
    // The data are taken by now: credentials that cannot be written out are lost, and said to be.
    if (so.passcred && put_cmsg(message, SOL_SOCKET, SCM_CREDENTIALS, cookie.creds))
        message.flags |= MSG_CTRUNC;
    if (cookie.fp)
        scm_detach_fds(message, cookie);
    return done;
}

int sock_wake_async(socket* so, async_event event, int reason)
{
    if (!so || so->fasync_list.empty())
        return -1;
    switch (event) {
    case async_event::data:
        // A reader already waiting for data is woken by its queue and needs no signal.
        if (so->flags.has(socket_flag::async_waitdata))
            break;
        send_async_signal(*so, SIGIO, reason);
        break;
    case async_event::space:
        // Signals only after a sender ran out of room, and clears the mark, so one shortage brings
        // one signal rather than one for each buffer freed.
        if (!so->flags.has(socket_flag::async_nospace))
            break;
        socket_mark(*so, socket_flag::async_nospace, false);
        send_async_signal(*so, SIGIO, reason);
        break;
    case async_event::any:
        send_async_signal(*so, SIGIO, reason);
        break;
    case async_event::urgent:
        send_async_signal(*so, SIGURG, reason);
        break;
    }
    return 0;
}

int sock_file_fcntl(file& file, unsigned command, unsigned long argument)
{
    inode* node = file.f_dentry ? file.f_dentry->d_inode : nullptr;
    if (!node)
        return -EINVAL;
    socket& so = socket_of(*node);
    if (!so.ops)
        return -EINVAL;
    return so.ops->fcntl(so, command, argument);
}

void sock_get_usage_info(proc_text& text)
{
    text.print("sockets: used %d\n", max(sockets_in_use.value(), 0));
}

void sock_layer_init()
{
    printk("<6>Kavro networking: sockets, devices and the local family.\n");
    printk("<6>Kavro networking: buffers and queues ready.\n");
    for (auto& slot : socket_families)
        slot = nullptr;
    // Both caches must exist before the first family registers, since from then on `sock_create`
    // can lead to them.
    sk_init();
    skb_init();
    // The families, in the order they register.
    packet_family_init();
    unix_proto_init();
    inet_proto_init();
}
