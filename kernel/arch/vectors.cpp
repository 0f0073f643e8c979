// Installing the processor's exception vectors, and the table through which the general one dispatches.
#include "boot.h"
#include "entries.h"
#include "instruction.h"
#include <asm/cache.h>
#include <asm/setup.h>
#include <kavro/core/log.h>
#include <kavro/core/task.h>
#include <kavro/lib/string.h>
#include <kavro/memory/mm.h>

// Copies the exception stubs to their fixed physical addresses and fills the table of handlers
// that the general stub dispatches through. At boot the table and the bus error hooks are set
// first, then a common set of vectors, then those that depend on the processor type, which may
// overwrite the common ones. A cache flush follows, so that the copied code is what runs. Later
// changes go through set_exception_vector, which also keeps the separate interrupt vector in step
// where the processor has one.
exception_entry* exception_handler_table[32];
bool has_watch_regs, has_interrupt_vector, has_vce;
u32 vced_count, vcei_count;
int EISA_bus;

namespace {

// The physical addresses of the vectors.
enum class vector : uintptr_t {
    refill = 0x000,
    wide_refill = 0x080,
    // Shares its address with wide_refill: on the R3000 family install_refill puts the general
    // vector over the refill stub already copied there.
    r3000_general = 0x080,
    cache_error = 0x100,
    general = 0x180,
    interrupt = 0x200,
};

constexpr int first_machine_without_eisa = 2;

struct standard_entry {
    exception_code code;
    exception_entry* entry;
};

// Codes missing here keep entry_reserved_exception until something sets them; the watch entry is
// added by fill_handler_table and the interrupt entry by the interrupt setup.
BOOT_CONST constexpr standard_entry standard_entries[] = {
    {exception_code::tlb_modified, entry_tlb_modify},
    {exception_code::tlb_load, entry_tlb_load},
    {exception_code::tlb_store, entry_tlb_store},
    {exception_code::address_error_load, entry_address_error_load},
    {exception_code::address_error_store, entry_address_error_store},
    {exception_code::bus_error_insn, entry_bus_error_insn},
    {exception_code::bus_error_data, entry_bus_error_data},
    {exception_code::system_call, syscall_entry},
    {exception_code::breakpoint, entry_breakpoint},
    {exception_code::reserved_insn, entry_reserved_insn},
    {exception_code::coproc_unusable, entry_coproc_unusable},
    {exception_code::overflow, entry_overflow},
    {exception_code::trap, entry_trap},
    {exception_code::floating_point, entry_fp_exception},
};

BOOT_CODE void install(vector place, vector_template& code)
{
    // Copies vector_size bytes whatever the stub's length. The stub runs at another address than
    // it was linked at, so it must not rely on its own position.
    memcpy(phys_to_virt(to_underlying(place)), code, vector_size);
}

BOOT_CODE void install_r4000_class(vector_template& refill)
{
    install(vector::refill, refill);
    install(vector::cache_error, refill);
    // Decides the general vector a second time, as the plain one is already in place and lacks the
    // handling of virtual coherency exceptions.
    has_vce = cpu_checks_virtual_coherency();
    install(vector::general, has_vce ? vce_general_vector : general_vector);
}

BOOT_CODE void install_refill()
{
    using enum cpu;
    // The first match wins. A processor that checks virtual coherency gets the R4000 stub even if
    // its type is not in that branch's list.
    if (cpu_is(vr41xx)) {
        install_r4000_class(tlb_refill_vr41xx);
    } else if (cpu_is(r4000pc, r4200, r4400pc, r4300, r5000) || cpu_checks_virtual_coherency()) {
        install_r4000_class(tlb_refill_r4000);
    } else if (cpu_is(r4600)) {
        install_r4000_class(tlb_refill_r4600);
    } else if (cpu_is(nevada)) {
        install_r4000_class(tlb_refill_nevada);
    } else if (cpu_is(r2000, r3000, r3000a, r6000, r6000a, r39xx, r3041, r3051, r3052, r3081, r3081e)) {
        install(vector::refill, tlb_refill_r3000);
        install(vector::r3000_general, general_vector);
    } else if (cpu_is(r8000)) {
        printk("Detected unsupported CPU type %s.\n", cpu_name());
        panic("Can't handle CPU");
    } else if (cpu_is(r10000)) {
        panic("CPU too expensive - making holiday in the ANDES!");
    } else {
        panic("Unknown CPU type");
    }
}

BOOT_CODE void fill_handler_table()
{
    using enum cpu;
    // Filled completely first, so that an unexpected code reaches a handler that reports it rather
    // than a null pointer.
    for (exception_entry*& entry : exception_handler_table)
        entry = entry_reserved_exception;
    for (const standard_entry& standard : standard_entries)
        set_exception_vector(standard.code, standard.entry);
    insn_bus_error_hook = data_bus_error_hook = default_bus_error_hook;

    has_watch_regs = cpu_checks_virtual_coherency() || cpu_is(r4000pc, r4200, r4400pc, r10000, r4300, vr41xx);
    if (has_watch_regs)
        set_exception_vector(exception_code::watch, entry_watch);
}

} // namespace

void set_exception_vector(exception_code code, exception_entry* entry)
{
    exception_handler_table[to_underlying(code)] = entry;
    // The interrupt vector holds a direct jump to the entry and bypasses the table, so it must be
    // rewritten too, and flushed because it was written as data. An entry set before
    // has_interrupt_vector is decided reaches only the table.
    if (code == exception_code::interrupt && has_interrupt_vector) {
        *phys_to_virt<instruction>(to_underlying(vector::interrupt)) =
            instruction::jump(reinterpret_cast<uintptr_t>(entry));
        _flush_cache_all();
    }
}

BOOT_CODE void install_trap_vectors()
{
    EISA_bus = machine_type < first_machine_without_eisa;
    // While this bit is set the processor takes its exceptions from the boot ROM's addresses, and
    // the vectors installed below would not be used.
    cp0::status::change(status_boot_vectors, 0);
    sort_exception_table();
    fill_handler_table();

    install(vector::wide_refill, tlb_refill_r4000);
    install(vector::cache_error, cache_error_stub);
    install(vector::general, general_vector);
    has_interrupt_vector = cpu_is(cpu::nevada);
    if (has_interrupt_vector) {
        // The stub is in place before the Cause bit sends interrupts to it.
        install(vector::interrupt, interrupt_vector_stub);
        cp0::cause::change(0, cause_interrupt_vector);
    }
    install_refill();
    _flush_cache_all();

    // Counts the reference that current takes to init_mm through running_mm.
    init_mm.ref_count++;
    current->running_mm = &init_mm;
    current_page_dir = init_mm.pgd;
}
