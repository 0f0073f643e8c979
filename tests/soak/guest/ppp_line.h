// The far end of a PPP line, as the packets campaign plays it on a pseudo terminal: network byte order,
// the Internet checksum, and frames in both directions.
#pragma once

#include <kavro/abi/in.h>
#include <runtime/runtime.h>

namespace soak {

constexpr size_t ip_header = 20;
constexpr u8 ppp_flag = 0x7e, ppp_escape = 0x7d, ppp_trans = 0x20;
constexpr u8 ppp_allstations = 0xff, ppp_ui = 0x03;
constexpr u16 ppp_good_fcs = 0xf0b8;
constexpr size_t largest_frame = 2048; // what the peer sends or takes, its check sequence aside

// Each byte of a frame, and of its check sequence, may need an escape; two flags close it.
constexpr size_t wire_room(size_t body)
{
    return 2 * (body + 2) + 2;
}

inline void put16(u8* at, u16 value)
{
    at[0] = static_cast<u8>(value >> 8);
    at[1] = static_cast<u8>(value);
}

inline void put32(u8* at, u32 value)
{
    put16(at, static_cast<u16>(value >> 16));
    put16(at + 2, static_cast<u16>(value));
}

inline u16 get16(const u8* at)
{
    return static_cast<u16>(at[0] << 8 | at[1]);
}

inline u32 get32(const u8* at)
{
    return u32{get16(at)} << 16 | get16(at + 2);
}

// The sum as the processor stores it: the words are added in its own (little-endian) order.
inline u16 checksum(const u8* data, size_t length, u32 sum = 0)
{
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += data[i] | data[i + 1] << 8;
    if (length & 1)
        sum += data[length - 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<u16>(~sum);
}

inline void seal_ip_header(u8* p)
{
    size_t header = (p[0] & 15) * 4u;
    p[10] = p[11] = 0;
    u16 sum = checksum(p, header);
    memcpy(p + 10, &sum, 2);
}

// TCP's sum covers the addresses, the protocol and the length too.
inline void seal_tcp(const u8* ip, u8* tcp, size_t length)
{
    tcp[16] = tcp[17] = 0;
    u8 pseudo[12];
    memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = IPPROTO_TCP;
    put16(pseudo + 10, static_cast<u16>(length));
    u16 partial = static_cast<u16>(~checksum(pseudo, sizeof pseudo));
    u16 sum = checksum(tcp, length, partial);
    memcpy(tcp + 16, &sum, 2);
}

inline u16 fcs_of(const u8* body, size_t length, u16 fcs = 0xffff)
{
    for (size_t i = 0; i < length; i++) {
        fcs ^= body[i];
        for (int bit = 0; bit < 8; bit++)
            fcs = fcs & 1 ? (fcs >> 1) ^ 0x8408 : fcs >> 1;
    }
    return fcs;
}

// A frame as the line carries it: flag, escaped body with its check sequence, flag.
inline size_t frame(const u8* body, size_t length, u8* wire, bool spoilt)
{
    u16 fcs = static_cast<u16>(~fcs_of(body, length));
    if (spoilt)
        fcs ^= 0x5a5a;
    size_t at = 0;
    wire[at++] = ppp_flag;
    auto put = [&](u8 byte) {
        if (byte == ppp_flag || byte == ppp_escape || byte < 0x20) {
            wire[at++] = ppp_escape;
            byte ^= ppp_trans;
        }
        wire[at++] = byte;
    };
    for (size_t i = 0; i < length; i++)
        put(body[i]);
    put(static_cast<u8>(fcs));
    put(static_cast<u8>(fcs >> 8));
    wire[at++] = ppp_flag;
    return at;
}

// Splits what the unit sends into frames, whichever reads its bytes came in, and hands on each sound one
// without its check sequence.
class unframer {
public:
    template <typename Handler>
    void feed(const u8* bytes, size_t length, Handler&& handler)
    {
        for (size_t i = 0; i < length; i++) {
            u8 c = bytes[i];
            if (c == ppp_flag) {
                if (!overflowed_ && length_ > 2 && fcs_of(body_, length_) == ppp_good_fcs)
                    handler(body_, length_ - 2);
                length_ = 0;
                escaped_ = overflowed_ = false;
            } else if (c == ppp_escape) {
                escaped_ = true;
            } else if (length_ == sizeof body_) {
                overflowed_ = true;
            } else {
                body_[length_++] = escaped_ ? c ^ ppp_trans : c;
                escaped_ = false;
            }
        }
    }

private:
    u8 body_[largest_frame + 2];
    size_t length_ = 0;
    bool escaped_ = false;
    bool overflowed_ = false;
};

} // namespace soak
