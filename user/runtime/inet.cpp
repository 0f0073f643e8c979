// IPv4 addresses in text, and the Internet checksum.
#include "inet.h"
#include "format.h"

// Turns dotted text into a 32-bit address with the first part in the top byte, turns it back, and
// computes the Internet checksum. Parsing is strict, and stores the address only on success.
bool parse_ip_address(const char* text, ip_address& address)
{
    u32 value = 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0 && *text++ != '.')
            return false;
        if (*text < '0' || *text > '9')
            return false;
        u32 number = 0;
        for (int digits = 0; *text >= '0' && *text <= '9'; digits++) {
            // At most three digits, so the number cannot overflow.
            if (digits == 3)
                return false;
            number = number * 10 + u32(*text++ - '0');
        }
        if (number > 255)
            return false;
        value = value << 8 | number;
    }
    if (*text)
        return false;
    address = value;
    return true;
}

char* format_ip_address(ip_address address, char* buffer)
{
    u32 value = address;
    snprintf(buffer, ip_address_text_size, "%u.%u.%u.%u", value >> 24, value >> 16 & 255, value >> 8 & 255,
             value & 255);
    return buffer;
}

u16 internet_checksum(const void* bytes, size_t count)
{
    auto data = static_cast<const u8*>(bytes);
    u32 sum = 0;
    for (size_t i = 0; i + 1 < count; i += 2)
        sum += u32(data[i]) << 8 | data[i + 1];
    // An odd last byte counts as the high half of a word.
    if (count & 1)
        sum += u32(data[count - 1]) << 8;
    // Adds the carries back in: 0x2ddf0 becomes 0xddf2, and the result is 0x220d.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(~sum);
}
