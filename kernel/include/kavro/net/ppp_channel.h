// PPP channels and compression methods: how a link driver and a compressor meet the generic PPP layer.
//
// Frames inside the layer start with their two-byte protocol number and carry neither address and control
// bytes nor a frame check; a channel driver adds and removes those.
#pragma once

#include <kavro/net/skbuff.h>

class poll_table;
struct file;
struct ppp_channel;
struct ppp_channel_entry;

// The frame size that a link uses until its peers agree on another.
inline constexpr int ppp_default_mru = 1500;

struct ppp_channel_ops {
    // Takes the frame and gives true, or leaves it and gives false; a driver that refused calls
    // `ppp_output_wakeup` once it has room.
    bool (*start_xmit)(ppp_channel& channel, skb_ref& skb) = nullptr;
    int (*ioctl)(ppp_channel& channel, unsigned request, unsigned long argument) = nullptr;
};

// The driver's own record; it fills the first four fields and keeps it registered as long as it runs.
struct ppp_channel {
    void* priv = nullptr;
    const ppp_channel_ops* ops = nullptr;
    int mtu = 0;
    int hdrlen = 0; // headroom that the driver wants in front of a frame
    ppp_channel_entry* ppp = nullptr;
};

int ppp_register_channel(ppp_channel& channel);
void ppp_unregister_channel(ppp_channel& channel);

// The unit to which the channel is connected, or -ENXIO.
int ppp_unit_number(ppp_channel& channel);

// The channel's frames for a file other than the PPP device, such as its terminal.
ssize_t ppp_channel_read(ppp_channel& channel, file& file, user_ptr<char> buffer, size_t count);
ssize_t ppp_channel_write(ppp_channel& channel, user_ptr<const char> buffer, size_t count);
unsigned ppp_channel_poll(ppp_channel& channel, file& file, poll_table* table);
int ppp_channel_ioctl(ppp_channel& channel, unsigned request, unsigned long argument);

// For the driver, with soft interrupts held off or from them.
void ppp_input(ppp_channel& channel, skb_ref skb);
void ppp_input_error(ppp_channel& channel, int code);
void ppp_output_wakeup(ppp_channel& channel);

// A compression method, chosen by its CCP option number.
struct ppp_compressor {
    int compress_proto = 0;
    void* (*comp_alloc)(const u8* options, int length) = nullptr;
    void (*comp_free)(void* state) = nullptr;
    bool (*comp_init)(void* state, const u8* options, int length, int unit, int hdrlen, int debug) = nullptr;
    void (*comp_reset)(void* state) = nullptr;
    int (*compress)(void* state, const u8* input, u8* output, int length, int room) = nullptr;
    void (*comp_stat)(void* state, void* statistics) = nullptr;
    void* (*decomp_alloc)(const u8* options, int length) = nullptr;
    void (*decomp_free)(void* state) = nullptr;
    bool (*decomp_init)(void* state, const u8* options, int length, int unit, int hdrlen, int mru,
                        int debug) = nullptr;
    void (*decomp_reset)(void* state) = nullptr;
    int (*decompress)(void* state, const u8* input, int length, u8* output, int room) = nullptr; // -2 fatal
    void (*incomp)(void* state, const u8* input, int length) = nullptr;
    void (*decomp_stat)(void* state, void* statistics) = nullptr;
};

inline constexpr int ppp_decompress_fatal = -2;

int ppp_register_compressor(ppp_compressor& compressor);
void ppp_unregister_compressor(ppp_compressor& compressor);
ppp_compressor* ppp_compressor_lookup(int number);
