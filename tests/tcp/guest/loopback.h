// What the TCP guest programs share: the loopback device brought up, and connections over it.
#pragma once

#include <kavro/abi/if.h>
#include <kavro/abi/in.h>
#include <kavro/abi/tcp.h>
#include <net/guest/inet.h>

namespace tcp {

using namespace net;

inline sockaddr_in loopback(u16 port)
{
    return inet_address(INADDR_LOOPBACK, port);
}

inline int listener(u16 port, int backlog = 5)
{
    int fd = socket_(AF_INET, SOCK_STREAM);
    CHECK_GE(fd, 0);
    set_int_option(fd, SO_REUSEADDR, 1);
    sockaddr_in here = loopback(port);
    CHECK_EQ(bind_(fd, &here, sizeof here), 0);
    CHECK_EQ(listen_(fd, backlog), 0);
    return fd;
}

inline int connected_to(u16 port)
{
    int fd = socket_(AF_INET, SOCK_STREAM);
    CHECK_GE(fd, 0);
    sockaddr_in there = loopback(port);
    CHECK_EQ(connect_(fd, &there, sizeof there), 0);
    return fd;
}

// Both ends of one connection: the one that connected, and the one that the listener accepted.
struct pair {
    int active = -1;
    int passive = -1;

    void close_both()
    {
        close(active);
        close(passive);
    }
};

inline pair connection(u16 port)
{
    int server = listener(port);
    pair ends;
    ends.active = connected_to(port);
    ends.passive = accept_(server);
    CHECK_GE(ends.passive, 0);
    close(server);
    return ends;
}

inline int tcp_option(int fd, int name)
{
    int value = -1;
    int length = sizeof value;
    CHECK_EQ(getsockopt_(fd, SOL_TCP, name, &value, &length), 0);
    CHECK_EQ(length, int(sizeof value));
    return value;
}

inline int set_tcp_option(int fd, int name, int value)
{
    return setsockopt_(fd, SOL_TCP, name, &value, sizeof value);
}

inline void sleep_ticks(long ticks)
{
    timespec duration = {ticks / 100, (ticks % 100) * 10000000};
    nanosleep(&duration, nullptr);
}

} // namespace tcp
