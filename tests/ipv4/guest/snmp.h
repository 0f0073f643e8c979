// A counter of /proc/net/snmp, by its group ("Ip:", "Icmp:", "Udp:") and name; -1 when there is none.
#pragma once

#include <net/guest/inet.h>
#include <runtime/runtime.h>
#include <support/whole_file.h>

namespace ipv4 {

inline long snmp_counter(const char* group, const char* name)
{
    static char text[4096];
    read_whole("/proc/net/snmp", text);
    return net::counter_in(text, group, name);
}

} // namespace ipv4
