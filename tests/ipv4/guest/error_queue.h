// The next report of a socket's error queue, as a guest program reads it.
#pragma once

#include <kavro/abi/in.h>
#include <net/guest/sockets.h>

namespace ipv4 {

struct queued_error {
    long result = 0;
    int name_length = 0;
    int flags = 0;
    sockaddr_in name;    // a pattern until the kernel writes it
    cmsghdr header = {}; // of the first control message
    ip_error_report report = {};
};

inline queued_error read_error(int fd)
{
    queued_error got;
    memset(&got.name, 0x5a, sizeof got.name); // NOLINT(bugprone-raw-memory-call-on-non-trivial-type)
    char data[64];
    iovec vector = {data, sizeof data};
    alignas(4) static u8 control[128];
    msghdr message = {};
    message.msg_name = &got.name;
    message.msg_namelen = sizeof got.name;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    got.result = net::recvmsg_(fd, &message, MSG_ERRQUEUE);
    got.name_length = message.msg_namelen;
    got.flags = message.msg_flags;
    if (got.result >= 0) {
        memcpy(&got.header, control, sizeof got.header);
        memcpy(&got.report, control + sizeof(cmsghdr), sizeof got.report);
    }
    return got;
}

} // namespace ipv4
