// The cache instruction, alone and in runs.
#pragma once

#include <asm/page.h>

// An `index` operation picks a line by the address's low bits, whatever the line holds; a `hit` operation
// acts only on a line that holds that address. The last letters name the cache.
enum class cache_op : unsigned {
    index_invalidate_i = 0x00,
    index_writeback_invalidate_d = 0x01,
    index_writeback_invalidate_sd = 0x03,
    index_load_tag_sd = 0x07,
    index_store_tag_i = 0x08,
    index_store_tag_d = 0x09,
    index_store_tag_sd = 0x0b,
    create_dirty_exclusive_d = 0x0d,
    create_dirty_exclusive_sd = 0x0f,
    hit_invalidate_i = 0x10,
    hit_writeback_invalidate_d = 0x15,
    hit_writeback_invalidate_sd = 0x17,
    hit_writeback_d = 0x19,
};

// On `Count` lines of `Line` bytes, the first at `address` + `Offset`.
template <cache_op Op, size_t Line = 0, size_t Count = 1, size_t Offset = 0>
[[gnu::always_inline]] inline void on_lines(uintptr_t address)
{
    asm volatile(".set push; .set mips3; .set .Lline, %4\n"
                 ".rept %3; cache %1, .Lline(%0); .set .Lline, .Lline + %2; .endr\n"
                 ".set pop"
                 :
                 : "r"(address), "i"(Op), "i"(Line), "i"(Count), "i"(Offset)
                 : "memory");
}

// Some processors must have drained their write buffer before a cache operation.
inline void uncached_read()
{
    (void)*phys_to_uncached<volatile u32>(0);
}

// The board's own cache, if it has one behind the processor's.
struct board_cache_operations {
    void (*enable)();
    void (*disable)();
    void (*writeback_invalidate)(uintptr_t address, size_t size);
    void (*invalidate)(uintptr_t address, size_t size);
};

extern const board_cache_operations* board_cache_ops;

// Set the hooks to suit the caches that were found.
void select_flush_routines();
void select_page_routines();
