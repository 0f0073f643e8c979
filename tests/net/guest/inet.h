// IPv4 for the guest programs: addresses, the loopback device brought up, and the counter lines of
// /proc/net.
#pragma once

#include <kavro/abi/if.h>
#include <kavro/abi/in.h>
#include <net/guest/sockets.h>

namespace net {

inline sockaddr_in inet_address(ip_address address, u16 port)
{
    sockaddr_in in = {};
    in.sin_addr = address;
    in.sin_port = port;
    return in;
}

// A request about the interface `name`, with nothing else filled in.
inline ifreq interface_request(const char* name)
{
    ifreq request = {};
    memcpy(request.ifr_name, name, strlen(name) + 1);
    return request;
}

// Gives "lo" its address and brings it up; returns its index.
inline int bring_loopback_up()
{
    int fd = socket_(AF_INET, SOCK_DGRAM);
    CHECK_GE(fd, 0);
    ifreq request = interface_request("lo");
    reinterpret_cast<sockaddr_in&>(request.ifr_addr) = inet_address(INADDR_LOOPBACK, 0);
    CHECK_EQ(ioctl(fd, SIOCSIFADDR, reinterpret_cast<long>(&request)), 0);
    ifreq flags = interface_request("lo");
    CHECK_EQ(ioctl(fd, SIOCGIFFLAGS, reinterpret_cast<long>(&flags)), 0);
    flags.ifr_flags |= IFF_UP;
    CHECK_EQ(ioctl(fd, SIOCSIFFLAGS, reinterpret_cast<long>(&flags)), 0);
    ifreq index = interface_request("lo");
    CHECK_EQ(ioctl(fd, SIOCGIFINDEX, reinterpret_cast<long>(&index)), 0);
    close(fd);
    return index.ifr_ifindex;
}

// The value under `name` in a text of counter lines, where the line of names that starts with `group` is
// followed by a line of values that starts with it too; -1 when there is none.
inline long counter_in(const char* text, const char* group, const char* name)
{
    const char* names = strstr(text, group);
    const char* values = names ? strstr(names + 1, group) : nullptr;
    if (!values)
        return -1;
    names += strlen(group);
    values += strlen(group);
    size_t wanted = strlen(name);
    for (;;) {
        while (*names == ' ')
            names++;
        while (*values == ' ')
            values++;
        if (strncmp(names, name, wanted) == 0 && (names[wanted] == ' ' || names[wanted] == '\n'))
            return strtol(values, nullptr, 10);
        while (*names && *names != ' ' && *names != '\n')
            names++;
        while (*values && *values != ' ' && *values != '\n')
            values++;
        if (*names != ' ')
            return -1;
    }
}

} // namespace net
