// TCP/IP header compression for slow serial links: each side keeps the last headers of a few connections in
// numbered slots, and a compressed packet carries only what changed since.
//
// The packet type travels outside the header (over PPP, in the protocol number); `slhc_compress` still
// marks its first output byte, 0x80 for compressed and 0x70 ORed in for uncompressed, for the caller to
// turn into that type. A state belongs to one link, whose own exclusion guards it.
#pragma once

#include <kavro/lib/types.h>

inline constexpr size_t slhc_header_size = 20;
inline constexpr size_t slhc_options_size = 64;
inline constexpr unsigned slhc_max_slots = 255;

// The room that a rebuilt packet needs after the compressed data: its headers, options included, can be
// that much longer than the compressed header that they replace.
inline constexpr size_t slhc_max_growth = 124;

struct slhc_slot {
    u8 number = 0;
    slhc_slot* next = nullptr; // in the transmit ring, toward the older
    u8 saved_ip_header[slhc_header_size] = {};
    u8 saved_tcp_header[slhc_header_size] = {};
    u8 saved_ip_options[slhc_options_size] = {};
    u8 saved_tcp_options[slhc_options_size] = {};
};

enum slhc_change : u8 {
    SLHC_URGENT = 0x01,
    SLHC_WINDOW = 0x02,
    SLHC_ACK = 0x04,
    SLHC_SEQUENCE = 0x08,
    SLHC_PUSH = 0x10,
    SLHC_IDENT = 0x20,
    SLHC_CONNECTION = 0x40,
    SLHC_COMPRESSED = 0x80,
    SLHC_SPECIALS = 0x0F,
    SLHC_SPECIAL_INTERACTIVE = SLHC_SEQUENCE | SLHC_WINDOW | SLHC_URGENT,
    SLHC_SPECIAL_DATA = SLHC_SEQUENCE | SLHC_ACK | SLHC_WINDOW | SLHC_URGENT,
};

inline constexpr u8 slhc_uncompressed_mark = 0x70;
inline constexpr u8 slhc_toss_flag = 0x01;

struct slhc_state {
    slhc_slot* tstate = nullptr;
    slhc_slot* rstate = nullptr;
    u8 tslot_limit = 0; // the highest slot number of each direction
    u8 rslot_limit = 0;
    u8 xmit_oldest = 0;
    u8 xmit_current = 255; // the connection that the peer last heard named
    u8 recv_current = 255;
    u8 flags = 0;
    u32 out_not_tcp = 0;
    u32 out_tcp_as_is = 0; // TCP sent as plain IP
    u32 out_uncompressed = 0;
    u32 out_compressed = 0;
    u32 out_searches = 0; // slots looked at beyond the first
    u32 out_misses = 0;
    u32 in_uncompressed = 0;
    u32 in_compressed = 0;
    u32 in_errors = 0;
    u32 in_tossed = 0;
    u32 in_runts = 0;
    u32 in_bad_checksum = 0;
};

// Counts from 1 to 255 have slots; others leave that direction without. Null without memory.
slhc_state* slhc_init(int receive_slots, int transmit_slots);
void slhc_free(slhc_state* state);

// `output` has room for the whole packet. Sets `result` to `output` when it wrote there, and gives the
// length of what `result` then points at.
size_t slhc_compress(slhc_state& state, const u8* packet, size_t length, u8* output, const u8** result,
                     bool omit_connection);

// Both work in place and give the packet's new length, or 0 when they drop it. The buffer of the first
// has `slhc_max_growth` bytes of room after the data.
size_t slhc_uncompress(slhc_state& state, u8* buffer, size_t length);
size_t slhc_remember(slhc_state& state, u8* buffer, size_t length);

// After a lost packet: compressed packets are dropped until one names its connection.
int slhc_toss(slhc_state* state);

void slhc_print_in_stats(const slhc_state* state);
void slhc_print_out_stats(const slhc_state* state);
