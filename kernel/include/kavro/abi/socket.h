// Sockets: families, types, messages, and the options and requests that every kind has.
#pragma once

#include <kavro/abi/ioctl.h>
#include <kavro/abi/uio.h>

// Fixes the numbers and record layouts that programs and the kernel share for sockets. A program
// picks a family and a type, then reaches the operations through socketcall, whose first argument
// selects one. Addresses start with a 16-bit family that tells how to read the rest. A message
// header gathers pointers to the address, the data pieces and the control area, and the control
// area holds a chain of headers, each followed by its data.
inline constexpr int AF_UNSPEC = 0;
inline constexpr int AF_UNIX = 1;
inline constexpr int AF_INET = 2;
inline constexpr int AF_PACKET = 17;
inline constexpr int NPROTO = 32;

// Datagram is 1 and stream is 2, the reverse of the order on many other systems, so a number
// copied from elsewhere selects the wrong type.
inline constexpr int SOCK_DGRAM = 1;
inline constexpr int SOCK_STREAM = 2;
inline constexpr int SOCK_RAW = 3;
inline constexpr int SOCK_SEQPACKET = 5;
inline constexpr int SOCK_PACKET = 10;

inline constexpr int SOMAXCONN = 128;

inline constexpr int SHUT_RD = 0;
inline constexpr int SHUT_WR = 1;
inline constexpr int SHUT_RDWR = 2;

inline constexpr unsigned MSG_OOB = 0x1;
inline constexpr unsigned MSG_PEEK = 0x2;
inline constexpr unsigned MSG_DONTROUTE = 0x4;
inline constexpr unsigned MSG_CTRUNC = 0x8;
inline constexpr unsigned MSG_PROBE = 0x10;
inline constexpr unsigned MSG_TRUNC = 0x20;
inline constexpr unsigned MSG_DONTWAIT = 0x40;
inline constexpr unsigned MSG_EOR = 0x80;
inline constexpr unsigned MSG_WAITALL = 0x100;
inline constexpr unsigned MSG_CONFIRM = 0x800;
inline constexpr unsigned MSG_ERRQUEUE = 0x2000;
inline constexpr unsigned MSG_NOSIGNAL = 0x4000;

inline constexpr int SOL_SOCKET = 0xffff;
// Some of these are powers of two, but options are compared as whole numbers and not combined: 12
// is SO_PRIORITY, not SO_REUSEADDR with SO_KEEPALIVE.
inline constexpr int SO_DEBUG = 1;
inline constexpr int SO_REUSEADDR = 4;
inline constexpr int SO_KEEPALIVE = 8;
inline constexpr int SO_NO_CHECK = 11;
inline constexpr int SO_PRIORITY = 12;
inline constexpr int SO_BSDCOMPAT = 14;
inline constexpr int SO_DONTROUTE = 16;
inline constexpr int SO_PASSCRED = 17;
inline constexpr int SO_PEERCRED = 18;
inline constexpr int SO_BINDTODEVICE = 25;
inline constexpr int SO_PEERNAME = 28;
inline constexpr int SO_BROADCAST = 32;
inline constexpr int SO_LINGER = 128;
inline constexpr int SO_OOBINLINE = 256;
inline constexpr int SO_SNDBUF = 4097;
inline constexpr int SO_RCVBUF = 4098;
inline constexpr int SO_SNDLOWAT = 4099;
inline constexpr int SO_RCVLOWAT = 4100;
inline constexpr int SO_SNDTIMEO = 4101;
inline constexpr int SO_RCVTIMEO = 4102;
inline constexpr int SO_ERROR = 4103;
inline constexpr int SO_TYPE = 4104;

inline constexpr int SCM_RIGHTS = 1;
inline constexpr int SCM_CREDENTIALS = 2;

inline constexpr unsigned FIOGETOWN = ioctl_read<int>('f', 123);
inline constexpr unsigned FIOSETOWN = ioctl_write<int>('f', 124);
inline constexpr unsigned SIOCSPGRP = ioctl_write<int>('s', 8);
inline constexpr unsigned SIOCGPGRP = ioctl_read<int>('s', 9);
inline constexpr unsigned SIOCGSTAMP = 0x8906;
// The same number as FIONREAD, so one switch can't have a case for both names.
inline constexpr unsigned SIOCINQ = FIONREAD;
inline constexpr unsigned SIOCOUTQ = 0x7472;

// The first argument of socketcall.
enum class socket_call {
    // The rest count up from here, ending with recvmsg at 17. Inserting or reordering a name would
    // renumber the calls after it and break existing programs.
    socket = 1,
    bind,
    connect,
    listen,
    accept,
    getsockname,
    getpeername,
    socketpair,
    send,
    recv,
    sendto,
    recvfrom,
    shutdown,
    setsockopt,
    getsockopt,
    sendmsg,
    recvmsg,
};

struct sockaddr {
    u16 sa_family;
    u8 sa_data[14];
};

// A path that begins with a zero byte is an abstract name: it appears in no directory.
struct sockaddr_un {
    u16 sun_family;
    char sun_path[108];
};

struct msghdr {
    abi_ptr<void> msg_name;
    int msg_namelen;
    abi_ptr<iovec> msg_iov;
    size_t msg_iovlen;
    abi_ptr<void> msg_control;
    size_t msg_controllen;
    unsigned msg_flags;
};

// The data follow the header, and the next header follows them at a multiple of four bytes.
struct cmsghdr {
    // Counts this header as well as the data, but not the padding before the next header; a value
    // below 12 can't describe a whole header.
    size_t cmsg_len;
    int cmsg_level;
    int cmsg_type;
};

// The value for cmsg_len: one descriptor of four bytes gives 12 + 4 = 16.
constexpr size_t CMSG_LEN(size_t data_length)
{
    return sizeof(cmsghdr) + data_length;
}

// The room that an entry takes in the control area. Adding 3 and clearing the two low bits rounds
// up: 5 bytes of data give a length of 17 and a space of 20. The sum is a size_t, so data_length
// must be small enough that it doesn't wrap.
constexpr size_t CMSG_SPACE(size_t data_length)
{
    return (CMSG_LEN(data_length) + 3) & ~size_t{3};
}

struct ucred {
    pid_t pid;
    uid_t uid;
    gid_t gid;

    bool operator==(const ucred&) const = default;
};

struct linger {
    int l_onoff;
    int l_linger; // seconds
};

static_assert(sizeof(sockaddr) == 16 && sizeof(sockaddr_un) == 110 && sizeof(msghdr) == 28);
static_assert(sizeof(cmsghdr) == 12 && sizeof(ucred) == 12 && sizeof(linger) == 8);
// Direction in the top bits, then the argument's size, the group letter and the number:
// 0x80000000, 4, 'f' (0x66) and 124 (0x7c) make 0x8004667c.
static_assert(FIOSETOWN == 0x8004667c && SIOCGPGRP == 0x40047309);
