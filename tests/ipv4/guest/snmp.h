// A counter of /proc/net/snmp, by its group ("Ip:", "Icmp:", "Udp:") and name; -1 when there is none.
#pragma once

#include <runtime/runtime.h>

namespace ipv4 {

inline long snmp_counter(const char* group, const char* name)
{
    static char text[4096];
    int fd = open("/proc/net/snmp", O_RDONLY);
    long length = read(fd, text, sizeof text - 1);
    close(fd);
    text[length > 0 ? length : 0] = 0;
    // The group's line of names comes first, then its line of values.
    char* names = strstr(text, group);
    char* values = names ? strstr(names + 1, group) : nullptr;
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

} // namespace ipv4
