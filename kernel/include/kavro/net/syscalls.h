// The socket system calls, and what the rest of the kernel calls of the network.
#pragma once

#include <kavro/abi/socket.h>
#include <kavro/lib/types.h>

struct file;

long sys_socket(int family, int type, int protocol);
long sys_socketpair(int family, int type, int protocol, user_ptr<int> pair);
long sys_bind(int fd, user_ptr<const void> address, int length);
long sys_connect(int fd, user_ptr<const void> address, int length);
long sys_listen(int fd, int backlog);
long sys_accept(int fd, user_ptr<void> address, user_ptr<int> length);
long sys_getsockname(int fd, user_ptr<void> address, user_ptr<int> length);
long sys_getpeername(int fd, user_ptr<void> address, user_ptr<int> length);
long sys_send(int fd, user_ptr<void> buffer, size_t size, unsigned flags);
long sys_sendto(int fd, user_ptr<void> buffer, size_t size, unsigned flags, user_ptr<const void> address,
                int length);
long sys_recv(int fd, user_ptr<void> buffer, size_t size, unsigned flags);
long sys_recvfrom(int fd, user_ptr<void> buffer, size_t size, unsigned flags, user_ptr<void> address,
                  user_ptr<int> length);
long sys_sendmsg(int fd, user_ptr<const msghdr> header, unsigned flags);
long sys_recvmsg(int fd, user_ptr<msghdr> header, unsigned flags);
long sys_setsockopt(int fd, int level, int name, user_ptr<const void> value, int length);
long sys_getsockopt(int fd, int level, int name, user_ptr<void> value, user_ptr<int> length);
long sys_shutdown(int fd, int how);
long sys_socketcall(int call, user_ptr<const u32> arguments);

// For fcntl on a socket: setting the owner, and the commands that it does not know itself.
int sock_file_fcntl(file& file, unsigned command, unsigned long argument);

// Start-up: the first before the initcalls, the second with the other devices.
void sock_layer_init();
int netdev_boot_init();
