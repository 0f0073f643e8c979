// The classes of IPv4 addresses, and their text.
#pragma once

#include <kavro/abi/in.h>
#include <kavro/lib/format.h>

constexpr u8 first_octet(ip_address address)
{
    return address.raw() & 0xff;
}

constexpr bool is_zero_network(ip_address address)
{
    return first_octet(address) == 0;
}

constexpr bool is_loopback_address(ip_address address)
{
    return first_octet(address) == 127;
}

constexpr bool is_multicast(ip_address address)
{
    return first_octet(address) >= 224 && first_octet(address) < 240;
}

// The limited broadcast address is among these.
constexpr bool is_bad_class(ip_address address)
{
    return first_octet(address) >= 240;
}

// For messages: `printk("from %s\n", dotted(address).text)`.
struct dotted {
    char text[sizeof "255.255.255.255"];

    explicit dotted(ip_address address)
    {
        u32 a = address;
        snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, a >> 16 & 0xff, a >> 8 & 0xff, a & 0xff);
    }
};
