// Finding out what caches the processor has, and starting them and the TLB.
#include "boot.h"
#include "cache_ops.h"
#include "cp0.h"
#include <asm/cache.h>
#include <asm/sections.h>
#include <kavro/core/log.h>

size_t icache_size, icache_line;
size_t dcache_size, dcache_line;
size_t scache_size, scache_line;

namespace {

constexpr u32 config_cache_mode = 0x7;
constexpr u32 config_write_back = 0x3;
constexpr u32 config_no_secondary = 1u << 17;

constexpr size_t shortest_line = 16;
constexpr size_t smallest_secondary = 128 * KB;
constexpr size_t largest_secondary = 4 * MB;

// Loads a line at each power of two, clears the tag at offset 0, and looks for the offset that shares that
// tag. It must run uncached and call nothing, or its own fetches would disturb the tags.
BOOT_CODE size_t measure_secondary()
{
    uintptr_t base = round_down(address_of(_stext), largest_secondary);
    for (size_t offset = 0; offset < largest_secondary; offset = max(2 * offset, smallest_secondary))
        (void)*reinterpret_cast<volatile u32*>(base + offset);

    cp0::tag_lo::write(0);
    cp0::tag_hi::write(0);
    on_lines<cache_op::index_store_tag_i>(base);
    on_lines<cache_op::index_store_tag_d>(base);
    on_lines<cache_op::index_store_tag_sd>(base);

    size_t size = smallest_secondary;
    for (; size < largest_secondary; size *= 2) {
        on_lines<cache_op::index_load_tag_sd>(base + size);
        asm volatile("nop; nop; nop; nop");
        if (cp0::tag_lo::read() == 0)
            break;
    }
    return size;
}

BOOT_CODE void probe_secondary(u32 config)
{
    if (config & config_no_secondary)
        return;
    irq_guard guard;
    auto* uncached = phys_to_uncached<size_t()>(virt_to_phys(reinterpret_cast<uintptr_t>(measure_secondary)));
    asm("" : "+r"(uncached)); // keeps the call from becoming a jump within this segment
    scache_size = uncached();
    scache_line = shortest_line << bit_field(config, 22, 2);
    printk("Secondary cache sized at %dK linesize %d\n", scache_size / KB, scache_line);
    if (scache_line < dcache_line)
        panic("Invalid cache configuration detected");
}

BOOT_CODE void load_r4k_mmu_routines()
{
    u32 config = cp0::config::read();
    printk("CPU revision is: %08x\n", cp0::processor_id::read());
    cp0::config::change(config_cache_mode, config_write_back);

    icache_size = KB << bit_field(config, 9, 3);
    icache_line = shortest_line << bit_field(config, 5, 1);
    printk("Primary instruction cache %dkb, linesize %d bytes\n", icache_size / KB, icache_line);
    dcache_size = KB << bit_field(config, 6, 3);
    dcache_line = shortest_line << bit_field(config, 4, 1);
    printk("Primary data cache %dkb, linesize %d bytes\n", dcache_size / KB, dcache_line);
    probe_secondary(config);

    select_flush_routines();
    select_page_routines();
    _flush_cache_all();
    tlb_init();
}

} // namespace

BOOT_CODE void load_mmu()
{
    bool r4000_class = (cpu_type >= cpu::r4000pc && cpu_type <= cpu::r4600) ||
                       (cpu_type >= cpu::r4300 && cpu_type <= cpu::vr41xx);
    if (!r4000_class)
        panic("Yeee, unsupported mmu/cache architecture, mips_cputype %d.", to_underlying(cpu_type));
    printk("Loading R4000 MMU routines.\n");
    load_r4k_mmu_routines();
}
