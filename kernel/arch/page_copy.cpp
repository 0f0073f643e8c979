// Clearing and copying whole pages. Each destination line is claimed in the cache before it is written,
// which spares reading memory that is about to be overwritten.
#include "cache_ops.h"
#include "cp0.h"
#include <asm/cache.h>

// Clears and copies pages through two function pointers that are set at boot to fit the caches. A
// page is handled in passes: the lines of a pass are claimed in the cache, then filled completely.
// Claiming does not load the old contents, so any word left unwritten would hold rubbish that is
// later written back. select_page_routines must run before the first call through either pointer.
void (*_clear_page)(void*);
void (*_copy_page)(void*, const void*);

namespace {

// What some revisions of the R4600 need before they can claim a line.
enum class erratum { none, idle_slots, drained_writes };

template <cache_op Claim, size_t Line, erratum Erratum = erratum::none>
struct page_routines {
    // At least 64 bytes, and always whole lines: lines of 16 bytes are claimed four at a time, a
    // line of 128 bytes makes a pass of its own.
    static constexpr size_t pass_size = max<size_t>(Line, 64);

    static void clear(void* to)
    {
        each_pass(address_of(to), [](uintptr_t pass) {
            // The repeat count is a constant, so the assembler lays the stores out without a loop:
            // a pass of 64 bytes becomes eight stores at offsets 0 to 56. The 64-bit store needs
            // the mips3 setting, which push and pop confine to this block.
            asm volatile(".set push; .set mips3; .set .Lword, 0\n"
                         ".rept %1; sd $0, .Lword(%0); .set .Lword, .Lword + 8; .endr\n"
                         ".set pop"
                         :
                         : "r"(pass), "i"(pass_size / sizeof(u64))
                         : "memory");
        });
    }

    static void copy(void* to, const void* from)
    {
        // Captured by reference below, so it runs on from one pass to the next.
        auto* source = static_cast<const u32*>(from);
        each_pass(address_of(to), [&](uintptr_t pass) {
#pragma unroll
            for (size_t i = 0; i < pass_size / sizeof(u32); i++)
                reinterpret_cast<u32*>(pass)[i] = *source++;
        });
    }

    static void select()
    {
        _clear_page = clear;
        _copy_page = copy;
    }

private:
    // Recursion at compile time keeps each line's offset a constant. With lines of 16 bytes it
    // runs for 0, 16, 32 and 48, and stops because 48 + 16 is no longer below 64.
    template <size_t Offset = 0>
    static void claim_lines(uintptr_t pass)
    {
        if constexpr (Erratum == erratum::idle_slots)
            asm volatile("nop; nop; nop; nop");
        on_lines<Claim, Line, 1, Offset>(pass);
        if constexpr (Offset + Line < pass_size)
            claim_lines<Offset + Line>(pass);
    }

    template <typename Fill>
    static void each_pass(uintptr_t pass, Fill fill)
    {
        auto run = [&] {
            // The test is for equality, so the pass size must divide the page size.
            for (uintptr_t end = pass + PAGE_SIZE; pass != end; pass += pass_size) {
                claim_lines(pass);
                fill(pass);
            }
        };
        if constexpr (Erratum == erratum::drained_writes) {
            // Interrupts stay off from the uncached read until the page is done, so no handler can
            // put its own stores in between.
            irq_guard guard;
            uncached_read();
            run();
        } else {
            run();
        }
    }
};

template <size_t Line, erratum Erratum = erratum::none>
using with_primary = page_routines<cache_op::create_dirty_exclusive_d, Line, Erratum>;

// The line size must be a template argument, so the listed sizes are compared one by one and at
// most one matches. A size that is not listed leaves the pointers as they are.
template <size_t... Lines>
void select_with_secondary()
{
    ((scache_line == Lines ? page_routines<cache_op::create_dirty_exclusive_sd, Lines>::select() : void()),
     ...);
}

} // namespace

BOOT_CODE void select_page_routines()
{
    // A secondary cache decides first; the primary line size and the processor revision count only
    // without one.
    if (scache_size)
        select_with_secondary<16, 32, 64, 128>();
    else if (dcache_line == 16)
        with_primary<16>::select();
    else if (processor_version() == processor_r4600_v1)
        with_primary<32, erratum::idle_slots>::select();
    else if (processor_version() == processor_r4600_v2)
        with_primary<32, erratum::drained_writes>::select();
    else
        with_primary<32>::select();
}
