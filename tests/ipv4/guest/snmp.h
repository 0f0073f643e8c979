// A counter of /proc/net/snmp, by its group ("Ip:", "Icmp:", "Udp:") and name; -1 when there is none.
#pragma once

#include <net/guest/inet.h>
#include <runtime/runtime.h>

namespace ipv4 {

inline long snmp_counter(const char* group, const char* name)
{
    static char text[4096];
    int fd = open("/proc/net/snmp", O_RDONLY);
    long length = read(fd, text, sizeof text - 1);
    close(fd);
    text[length > 0 ? length : 0] = 0;
    return net::counter_in(text, group, name);
}

} // namespace ipv4
