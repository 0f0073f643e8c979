// The caches as the kernel must handle them, when the scenario models them (boot option "modelled"): the
// data cache is written back, instruction fetch does not see stores, and two virtual addresses of one page
// may sit in different lines. Without the model everything is coherent, and the same flushes do no harm.
#include "bare.h"

namespace {

alignas(4096) u8 page[4096];
alignas(4096) u32 code[1024];

constexpr u32 cached(u32 physical)
{
    return 0x80000000 | physical;
}

constexpr u32 uncached(u32 physical)
{
    return 0xa0000000 | physical;
}

volatile u32& word_at(u32 address)
{
    return *reinterpret_cast<volatile u32*>(address);
}

#define CACHE_OP(operation, address)                                                                         \
    asm volatile(".set push; .set mips3; cache %0, 0(%1); .set pop"                                          \
                 :                                                                                           \
                 : "i"(operation), "r"(address)                                                              \
                 : "memory")
enum : unsigned {
    index_invalidate_i = 0x00,
    index_writeback_invalidate_d = 0x01,
    hit_invalidate_i = 0x10,
    hit_invalidate_d = 0x11,
    hit_writeback_invalidate_d = 0x15,
    hit_writeback_d = 0x19,
};

void flush_everything()
{
    for (u32 line = 0; line < 16 * 1024; line += 16) {
        CACHE_OP(index_writeback_invalidate_d, 0x80000000 + line);
        CACHE_OP(index_invalidate_i, 0x80000000 + line);
    }
}

void check_write_back(bool modelled)
{
    u32 physical = physical_of(page);
    word_at(uncached(physical)) = 0;
    word_at(cached(physical)) = 1;
    CHECK_EQ(word_at(uncached(physical)), modelled ? 0u : 1u); // still in the cache only
    CACHE_OP(hit_writeback_d, cached(physical));
    CHECK_EQ(word_at(uncached(physical)), 1u);

    word_at(uncached(physical)) = 2; // as a device would, behind the cache
    CHECK_EQ(word_at(cached(physical)), modelled ? 1u : 2u);
    CACHE_OP(hit_invalidate_d, cached(physical));
    CHECK_EQ(word_at(cached(physical)), 2u);

    // A discarded dirty line never reaches memory.
    word_at(cached(physical + 16)) = 3;
    CACHE_OP(hit_invalidate_d, cached(physical + 16));
    CHECK_EQ(word_at(uncached(physical + 16)), modelled ? 0u : 3u);

    word_at(cached(physical + 32)) = 4;
    flush_everything();
    CHECK_EQ(word_at(uncached(physical + 32)), 4u);
}

void check_instruction_fetch(bool modelled)
{
    constexpr u32 jr_ra = 0x03e00008, li_v0_1 = 0x24020001, li_v0_2 = 0x24020002;
    u32 physical = physical_of(code);
    word_at(uncached(physical)) = jr_ra;
    word_at(uncached(physical + 4)) = li_v0_1;
    flush_everything();
    using function = int (*)();
    auto call = reinterpret_cast<function>(cached(physical));
    CHECK_EQ(call(), 1);
    word_at(cached(physical + 4)) = li_v0_2; // a store does not reach the instruction cache
    CHECK_EQ(call(), modelled ? 1 : 2);
    CACHE_OP(hit_writeback_d, cached(physical + 4));
    CHECK_EQ(call(), modelled ? 1 : 2); // nor does memory, while the old line stays
    CACHE_OP(hit_invalidate_i, cached(physical + 4));
    CHECK_EQ(call(), 2);
}

// The data cache is 8 KB and indexed by virtual address: pages that differ in bit 12 use other lines.
void check_aliases(bool modelled)
{
    constexpr u32 even = 0x00600000, odd = 0x00601000;
    u32 physical = physical_of(page);
    tlb::clear();
    u32 lo = tlb::lo(physical, tlb::valid | tlb::dirty | tlb::cached);
    tlb::write(0, {even, lo, lo});
    word_at(uncached(physical + 64)) = 5;
    CHECK_EQ(word_at(odd + 64), 5u); // the odd alias caches the line
    word_at(even + 64) = 6;          // the even one writes its own
    CHECK_EQ(word_at(odd + 64), modelled ? 5u : 6u);
    CACHE_OP(hit_writeback_invalidate_d, even + 64);
    CACHE_OP(hit_invalidate_d, odd + 64);
    CHECK_EQ(word_at(odd + 64), 6u);
    tlb::clear();
}

} // namespace

int main()
{
    bool modelled = has_boot_option("modelled");
    u32 config = READ_CP0(cp0::config);
    WRITE_CP0(cp0::config, (config & ~7u) | 3); // the kernel segment cached, write-back
    flush_everything();
    check_write_back(modelled);
    check_instruction_fetch(modelled);
    check_aliases(modelled);
    flush_everything();
    return 0;
}
