// IPv4 addresses as people write them: four decimal numbers with dots between.
#pragma once

#include <kavro/abi/in.h>

// Reads a whole dotted address; false if the text is anything else.
bool parse_ip_address(const char* text, ip_address& address);

// The room that the longest dotted form takes, with its ending zero.
inline constexpr size_t ip_address_text_size = 16;

// Writes the dotted form into `buffer`, which holds at least `ip_address_text_size` bytes, and returns it.
char* format_ip_address(ip_address address, char* buffer);

// The Internet checksum of the bytes, to be stored in a header high byte first.
u16 internet_checksum(const void* bytes, size_t count);
