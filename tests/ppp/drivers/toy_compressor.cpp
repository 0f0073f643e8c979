// A compression method for the tests, under CCP option 250: it keeps the protocol number in front of the
// data and flips every data byte's bits 0x5A. A data area that begins 0xEE after flipping will not expand.
#include <kavro/core/initcall.h>
#include <kavro/net/ppp_channel.h>

namespace {

constexpr int toy_option = 250;
constexpr u16 compressed_protocol = 0x00FD;
constexpr u8 flip = 0x5A;
constexpr u8 poison = 0xEE;

struct toy_state {
    u32 frames = 0;
};

constinit toy_state transmit_state;
constinit toy_state receive_state;

void* alloc_transmit(const u8*, int)
{
    return &transmit_state;
}

void* alloc_receive(const u8*, int)
{
    return &receive_state;
}

void release(void*) {}

bool init_transmit(void*, const u8* options, int length, int, int, int)
{
    return length >= 2 && options[0] == toy_option;
}

bool init_receive(void*, const u8* options, int length, int, int, int, int)
{
    return length >= 2 && options[0] == toy_option;
}

void reset(void*) {}

// Both see and give a four-byte header whose last two bytes are the protocol number.
int compress(void* state, const u8* input, u8* output, int length, int room)
{
    if (length + 2 > room || length < 4)
        return 0;
    output[0] = output[1] = 0;
    output[2] = u8(compressed_protocol >> 8);
    output[3] = u8(compressed_protocol);
    output[4] = input[2];
    output[5] = input[3];
    for (int i = 4; i < length; i++)
        output[i + 2] = input[i] ^ flip;
    static_cast<toy_state*>(state)->frames++;
    return length + 2;
}

int decompress(void* state, const u8* input, int length, u8* output, int room)
{
    if (length < 6 || length - 2 > room)
        return -1;
    if (length > 6 && (input[6] ^ flip) == poison)
        return -1;
    output[0] = output[1] = 0;
    output[2] = input[4];
    output[3] = input[5];
    for (int i = 6; i < length; i++)
        output[i - 2] = input[i] ^ flip;
    static_cast<toy_state*>(state)->frames++;
    return length - 2;
}

void statistics(void* state, void* out)
{
    *static_cast<u32*>(out) = static_cast<toy_state*>(state)->frames;
}

constinit ppp_compressor toy = {
    .compress_proto = toy_option,
    .comp_alloc = alloc_transmit,
    .comp_free = release,
    .comp_init = init_transmit,
    .comp_reset = reset,
    .compress = compress,
    .comp_stat = statistics,
    .decomp_alloc = alloc_receive,
    .decomp_free = release,
    .decomp_init = init_receive,
    .decomp_reset = reset,
    .decompress = decompress,
    .decomp_stat = statistics,
};

// A second record under the same number, which must neither register nor unregister the first.
constinit ppp_compressor impostor = {.compress_proto = toy_option};

void register_toy_compressor()
{
    ppp_register_compressor(toy);
    if (ppp_register_compressor(impostor) != -EEXIST || ppp_compressor_lookup(toy_option) != &toy)
        printk("toy compressor: the second registration was taken\n");
    ppp_unregister_compressor(impostor);
    if (ppp_compressor_lookup(toy_option) != &toy)
        printk("toy compressor: the impostor unregistered it\n");
}

INITCALL(register_toy_compressor);

} // namespace
