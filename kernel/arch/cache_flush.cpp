// Writing back and invalidating the caches.
//
// There are two families of routines. With primary caches only, they work on those; with a secondary cache
// they mostly work on that, and the processor keeps the primary ones within it.
#include "cache_ops.h"
#include "cp0.h"
#include <asm/cache.h>
#include <asm/machine.h>
#include <kavro/core/log.h>
#include <kavro/core/task.h>
#include <kavro/memory/mm.h>

void (*_flush_cache_all)();
void (*_flush_cache_mm)(mm_struct&);
void (*_flush_cache_range)(mm_struct&, uintptr_t, uintptr_t);
void (*_flush_cache_page)(vm_area_struct&, uintptr_t);
void (*_flush_page_to_ram)(page&);
void (*_flush_cache_sigtramp)(uintptr_t);
void (*_dma_cache_wback_inv)(uintptr_t, size_t);
void (*_dma_cache_inv)(uintptr_t, size_t);
void (*_dma_cache_wback)(uintptr_t, size_t);

namespace {

using enum cache_op;

constexpr size_t lines_per_pass = 32;

template <typename... Ignored>
void cache_noop(Ignored...)
{}

constexpr board_cache_operations no_board_cache = {cache_noop, cache_noop, cache_noop, cache_noop};

// Applies the operation to a whole number of passes. `line` is one of `Line` and `Longer`.
template <cache_op Op, size_t Line, size_t... Longer>
void sweep(uintptr_t start, size_t bytes, size_t line)
{
    if constexpr (sizeof...(Longer) > 0) {
        if (line != Line)
            return sweep<Op, Longer...>(start, bytes, line);
    }
    for (uintptr_t end = start + bytes; start != end; start += lines_per_pass * Line)
        on_lines<Op, Line, lines_per_pass>(start);
}

template <cache_op Op>
[[gnu::noinline]] void sweep_icache(uintptr_t start, size_t bytes = PAGE_SIZE)
{
    sweep<Op, 16, 32>(start, bytes, icache_line);
}

template <cache_op Op>
[[gnu::noinline]] void sweep_dcache(uintptr_t start, size_t bytes = PAGE_SIZE)
{
    sweep<Op, 16, 32>(start, bytes, dcache_line);
}

template <cache_op Op>
[[gnu::noinline]] void sweep_scache(uintptr_t start, size_t bytes = PAGE_SIZE)
{
    sweep<Op, 16, 32, 64, 128>(start, bytes, scache_line);
}

// Up to and including the line that holds the address behind the range.
template <cache_op Op>
void on_range(uintptr_t address, size_t size, size_t line)
{
    for (uintptr_t at = round_down(address, line); at <= address + size; at += line)
        on_lines<Op>(at);
}

// An address that needs no TLB entry, and has the same place in a cache of this size.
uintptr_t same_index(uintptr_t address, size_t cache_size)
{
    return cached_segment + (address & (cache_size - 1));
}

pte entry_of(const mm_struct& mm, uintptr_t address)
{
    return *mm.pgd->slot(address).entry(address);
}

bool is_cached_kernel_address(uintptr_t address)
{
    return (address >= cached_segment && address < uncached_segment) || address >= vmalloc_start;
}

void flush_all()
{
    irq_guard guard;
    sweep_dcache<index_writeback_invalidate_d>(cached_segment, dcache_size);
    sweep_icache<index_invalidate_i>(cached_segment, icache_size);
    if (scache_size)
        sweep_scache<index_writeback_invalidate_sd>(cached_segment, scache_size);
}

// An address space that has never run has nothing in the caches.
void flush_mm(mm_struct& mm)
{
    if (mm.context != 0)
        flush_all();
}

void flush_range_primary(mm_struct& mm, uintptr_t, uintptr_t)
{
    flush_mm(mm);
}

void flush_range_secondary(mm_struct& mm, uintptr_t start, uintptr_t end)
{
    start = page_start(start);
    if (mm.context == 0 || !find_vma(&mm, start))
        return;
    if (&mm != current->mm)
        return flush_all();
    irq_guard guard;
    for (; start < end; start += PAGE_SIZE) {
        if (entry_of(mm, start).valid())
            sweep_scache<hit_writeback_invalidate_sd>(start);
    }
}

void flush_page_by_hit(uintptr_t address, bool executable)
{
    if (scache_size)
        return sweep_scache<hit_writeback_invalidate_sd>(address);
    sweep_dcache<hit_writeback_invalidate_d>(address);
    if (executable)
        sweep_icache<hit_invalidate_i>(address);
}

// The second way of a two-way cache lies half its size from the first.
void flush_page_by_index(uintptr_t address, bool executable, unsigned way)
{
    sweep_dcache<index_writeback_invalidate_d>(same_index(address ^ way * dcache_size / 2, dcache_size));
    if (executable)
        sweep_icache<index_invalidate_i>(same_index(address ^ way * icache_size / 2, icache_size));
    if (scache_size)
        sweep_scache<index_writeback_invalidate_sd>(same_index(address, scache_size));
}

// A hit operation translates its address, so it needs the page valid in the running address space.
template <unsigned Ways>
void flush_page(vm_area_struct& area, uintptr_t address)
{
    mm_struct& mm = *area.owner;
    irq_guard guard;
    address = page_start(address);
    pte entry = entry_of(mm, address);
    if (mm.context == 0 || !entry.present())
        return;

    bool executable = area.flags.has(area_flag::execute);
    if (&mm == current->running_mm && entry.valid()) {
        if constexpr (Ways > 1)
            uncached_read();
        flush_page_by_hit(address, executable);
    } else {
        for (unsigned way = 0; way < Ways; way++)
            flush_page_by_index(address, executable, way);
    }
}

void flush_page_to_ram_primary(page& written)
{
    irq_guard guard;
    if (uintptr_t address = page_start(address_of(written.vaddr)); is_cached_kernel_address(address))
        sweep_dcache<hit_writeback_invalidate_d>(address);
}

void flush_page_to_ram_secondary(page& written)
{
    if (uintptr_t address = page_start(address_of(written.vaddr)); is_cached_kernel_address(address))
        sweep_scache<hit_writeback_invalidate_sd>(address);
}

// Its two words are aligned, and may lie in two lines.
void flush_sigtramp(uintptr_t address)
{
    constexpr size_t last_byte = 7;
    on_range<hit_writeback_d>(address, last_byte, dcache_line);
    on_range<hit_invalidate_i>(address, last_byte, icache_line);
}

void flush_sigtramp_r4600_v2(uintptr_t address)
{
    irq_guard guard;
    uncached_read();
    flush_sigtramp(address);
}

template <auto BoardOperation>
void flush_for_dma_primary(uintptr_t address, size_t size)
{
    if (size >= dcache_size) {
        flush_all();
    } else {
        irq_guard guard;
        uncached_read();
        on_range<hit_writeback_invalidate_d>(address, size, dcache_line);
    }
    (board_cache_ops->*BoardOperation)(address, size);
}

void flush_for_dma_secondary(uintptr_t address, size_t size)
{
    if (size >= scache_size)
        flush_all();
    else
        on_range<hit_writeback_invalidate_sd>(address, size, scache_line);
}

void refuse_dma_writeback(uintptr_t, size_t)
{
    panic("r4k_dma_cache called - should not happen.\n");
}

} // namespace

const board_cache_operations* board_cache_ops = &no_board_cache;

BOOT_CODE void select_flush_routines()
{
    bool two_way = cpu_is(cpu::r4600, cpu::r4700, cpu::r5000, cpu::nevada);
    _flush_cache_all = flush_all;
    _flush_cache_mm = flush_mm;
    _flush_cache_page = two_way ? flush_page<2> : flush_page<1>;
    _flush_cache_sigtramp =
        processor_version() == processor_r4600_v2 ? flush_sigtramp_r4600_v2 : flush_sigtramp;
    _dma_cache_wback = refuse_dma_writeback;
    if (scache_size) {
        _flush_cache_range = flush_range_secondary;
        _flush_page_to_ram = flush_page_to_ram_secondary;
        _dma_cache_wback_inv = _dma_cache_inv = flush_for_dma_secondary;
    } else {
        _flush_cache_range = flush_range_primary;
        _flush_page_to_ram = flush_page_to_ram_primary;
        _dma_cache_wback_inv = flush_for_dma_primary<&board_cache_operations::writeback_invalidate>;
        _dma_cache_inv = flush_for_dma_primary<&board_cache_operations::invalidate>;
    }
}
