// One serial line in PPP use: the line discipline's record, shared by its framing, unframing and requests.
//
// The terminal's receive work and the output push run with soft interrupts held off; the bits that a
// write wake-up sets change with interrupts off, so that a wake-up during a push is never lost.
#pragma once

#include <kavro/abi/ppp.h>
#include <kavro/lib/span.h>
#include <kavro/net/ppp_channel.h>

struct tty;

enum async_tx_bit : u32 {
    ASYNC_XMIT_WAKEUP = 1 << 0, // the terminal has room again
    ASYNC_XMIT_FULL = 1 << 1,   // a frame is held
    ASYNC_XMIT_BUSY = 1 << 2,   // a push is under way
};

enum async_rx_bit : u32 {
    ASYNC_RX_TOSS = 0x20000000, // discard up to the next flag
    ASYNC_RX_ESCAPE = 0x40000000,
};

inline constexpr u8 ppp_flag = 0x7E;
inline constexpr u8 ppp_escape = 0x7D;
inline constexpr u8 ppp_trans = 0x20;
inline constexpr u8 ppp_allstations = 0xFF;
inline constexpr u8 ppp_ui = 0x03;
inline constexpr size_t async_out_size = 256;

// Whether a frame's first two bytes are this protocol number.
inline bool frame_protocol_is(const u8* frame, u16 protocol)
{
    return frame[0] == protocol >> 8 && frame[1] == u8(protocol);
}

struct ppp_async_line {
    tty* terminal = nullptr;
    u32 flags = 0;
    u32 rx_state = 0;
    u32 rx_char_bits = 0;
    int mru = ppp_default_mru;
    u32 tx_bits = 0;
    u32 tx_accm[8] = {0xFFFFFFFF, 0, 0, 0x60000000, 0, 0, 0, 0};
    u32 rx_accm = 0xFFFFFFFF;
    skbuff* tx_frame = nullptr; // holds the reference
    size_t tx_pos = 0;
    u16 tx_fcs = 0;
    u8* out_next = nullptr;
    u8* out_end = nullptr;
    u32 last_frame_time = 0;
    skbuff* rx_frame = nullptr; // holds the reference
    int lcp_req_fcs = -1;
    ppp_channel chan = {};
    u8 out_buf[async_out_size] = {};
};

// A flag opens a frame that begins so long after the last one.
inline constexpr u32 async_flag_interval = 100;

// Output
bool async_chan_start_xmit(ppp_channel& channel, skb_ref& skb);
bool async_push_output(ppp_async_line& line);
void async_flush_output(ppp_async_line& line);

// Input
void async_receive_bytes(ppp_async_line& line, span<const u8> bytes, const u8* errors);

enum class lcp_direction { inbound, outbound };
void async_lcp_watch(ppp_async_line& line, const u8* frame, size_t length, lcp_direction direction);
