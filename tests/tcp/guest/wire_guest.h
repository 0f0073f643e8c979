// What the guest programs on the Ethernet test device share: the device brought up as 10.0.0.1/24, the
// peer's address, and the counters of /proc/net.
#pragma once

#include <kavro/abi/if.h>
#include <kavro/abi/in.h>
#include <kavro/abi/tcp.h>
#include <net/guest/inet.h>
#include <support/guest_calls.h>
#include <support/whole_file.h>

namespace wire {

using namespace net;

inline constexpr ip_address system_address = make_ip_address(10, 0, 0, 1);
inline constexpr ip_address peer_address = make_ip_address(10, 0, 0, 2);

// Sets an address of the device's: its own, or its netmask.
inline void set_device_address(int fd, unsigned request, ip_address value)
{
    ifreq r = interface_request("eth0");
    reinterpret_cast<sockaddr_in&>(r.ifr_addr) = inet_address(value, 0);
    CHECK_EQ(ioctl(fd, request, reinterpret_cast<long>(&r)), 0);
}

inline void bring_device_up()
{
    int fd = socket_(AF_INET, SOCK_DGRAM);
    CHECK_GE(fd, 0);
    set_device_address(fd, SIOCSIFADDR, system_address);
    set_device_address(fd, SIOCSIFNETMASK, make_ip_address(255, 255, 255, 0));
    ifreq flags = interface_request("eth0");
    CHECK_EQ(ioctl(fd, SIOCGIFFLAGS, reinterpret_cast<long>(&flags)), 0);
    flags.ifr_flags |= IFF_UP;
    CHECK_EQ(ioctl(fd, SIOCSIFFLAGS, reinterpret_cast<long>(&flags)), 0);
    close(fd);
}

// A stream socket bound to the system's port 80, not yet listening.
inline int server_socket()
{
    int server = socket_(AF_INET, SOCK_STREAM);
    sockaddr_in here = inet_address(system_address, 80);
    CHECK_EQ(bind_(server, &here, sizeof here), 0);
    return server;
}

// The system's port 80, listening with a backlog of 4.
inline int listening_server()
{
    int server = server_socket();
    CHECK_EQ(listen_(server, 4), 0);
    return server;
}

// A whole text of /proc, or as much as fits.
inline long read_text(const char* path, char* text, size_t size)
{
    long length = read_whole(path, text, size);
    return CHECK_GE(length, 0) ? length : 0;
}

// The value under `name` in the counter lines of `path` that start with `group`; -1 when absent.
inline long counter(const char* path, const char* group, const char* name)
{
    static char text[8192];
    read_text(path, text, sizeof text);
    return counter_in(text, group, name);
}

inline long tcp_counter(const char* name)
{
    return counter("/proc/net/snmp", "Tcp:", name);
}

inline long tcp_ext_counter(const char* name)
{
    return counter("/proc/net/netstat", "TcpExt:", name);
}

// Lines of /proc/net/tcp in a state (two hexadecimal digits, as the text gives it).
inline int lines_in_state(const char* state)
{
    static char text[32768];
    read_text("/proc/net/tcp", text, sizeof text);
    int count = 0;
    for (char* line = strchr(text, '\n'); line && line[1]; line = strchr(line + 1, '\n'))
        if (strncmp(line + 1 + 34, state, 2) == 0)
            count++;
    return count;
}

// Looks at the count of open requests every `period_ms` until it satisfies the test, for `seconds` at the
// most; gives the last count.
template <typename Test>
int wait_for_requests(Test done, int seconds, int period_ms)
{
    int requests = lines_in_state("03");
    for (int i = 0; i < seconds * 1000 / period_ms && !done(requests); i++) {
        sleep_ms(period_ms);
        requests = lines_in_state("03");
    }
    return requests;
}

} // namespace wire
