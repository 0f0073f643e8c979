// The compressor and the frame check as the host tests see them: built beside the kernel's own code, with
// the allocator that it expects, behind calls in the host's plain types.

#include <kavro/memory/slab.h>
#include <kavro/net/ppp_fcs.h>
#include <kavro/net/slhc.h>

extern "C" void* malloc(size_t size);
extern "C" void free(void* memory);

void* kmalloc(size_t size, mem_flags)
{
    return malloc(size);
}

void kfree(const void* memory)
{
    free(const_cast<void*>(memory));
}

namespace host {

void* vj_new(int receive_slots, int transmit_slots)
{
    return slhc_init(receive_slots, transmit_slots);
}

void vj_delete(void* state)
{
    slhc_free(static_cast<slhc_state*>(state));
}

// Gives the output length; `compressed` tells whether `output` holds it.
size_t vj_compress(void* state, const u8* packet, size_t length, u8* output, bool omit, bool& compressed)
{
    const u8* result = packet;
    size_t out = slhc_compress(*static_cast<slhc_state*>(state), packet, length, output, &result, omit);
    compressed = result == output;
    return out;
}

size_t vj_uncompress(void* state, u8* buffer, size_t length)
{
    return slhc_uncompress(*static_cast<slhc_state*>(state), buffer, length);
}

size_t vj_remember(void* state, u8* buffer, size_t length)
{
    return slhc_remember(*static_cast<slhc_state*>(state), buffer, length);
}

void vj_toss(void* state)
{
    slhc_toss(static_cast<slhc_state*>(state));
}

// The twelve counters in their order, then the toss flag.
void vj_counters(void* state, u32 counters[13])
{
    auto& s = *static_cast<slhc_state*>(state);
    const u32 values[13] = {s.out_not_tcp,
                            s.out_tcp_as_is,
                            s.out_uncompressed,
                            s.out_compressed,
                            s.out_searches,
                            s.out_misses,
                            s.in_uncompressed,
                            s.in_compressed,
                            s.in_errors,
                            s.in_tossed,
                            s.in_runts,
                            s.in_bad_checksum,
                            u32(s.flags & slhc_toss_flag)};
    for (int i = 0; i < 13; i++)
        counters[i] = values[i];
}

u16 fcs(u16 start, const u8* bytes, size_t count)
{
    return ppp_fcs(start, bytes, count);
}

u16 fcs_entry(unsigned index)
{
    return ppp_crc16_table[index];
}

size_t vj_growth()
{
    return slhc_max_growth;
}

} // namespace host
