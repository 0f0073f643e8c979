// Faults that the page tables cannot answer. They end in a page, a signal, a fix-up or an oops.
#include "page_fault.h"
#include "cp0.h"
#include "entries.h"
#include <asm/traps.h>
#include <kavro/core/log.h>
#include <kavro/core/sched.h>
#include <kavro/core/signal.h>
#include <kavro/core/softirq.h>
#include <kavro/memory/mm.h>

namespace {

// Resolves a page fault by finding the memory area for the address and letting the memory manager
// supply the page. What remains ends in a signal or the end of the process if the program faulted,
// and in a fix-up or an oops if the kernel did. The two entry points differ only in the direction
// of the access. make_writable takes the same path without a fault, for code that must prepare a
// store. Resolving may sleep and takes the map semaphore, so the caller must not hold it.
constexpr long memory_wait_ticks = 1;

enum class outcome { resolved, not_mapped, not_permitted, bus_error, out_of_memory };

outcome resolve(mm_struct& mm, uintptr_t address, bool write)
{
    sem_guard guard(mm.map_sem);
    // The area found may begin above the address, which the next test sorts out.
    vm_area_struct* area = find_vma(&mm, address);
    if (!area)
        return outcome::not_mapped;
    // An address below the area is still good if the area is a stack that can be extended down to
    // it; grow_stack_area returns nonzero when it cannot.
    if (address < area->start && (!area->flags.has(area_flag::grows_down) || grow_stack_area(*area, address)))
        return outcome::not_mapped;
    // A read is allowed if the area may be read or executed, because instruction fetches arrive
    // here as reads as well.
    if (!area->flags.has_any(write ? area_flag::write : area_flag::read | area_flag::execute))
        return outcome::not_permitted;

    fault_result result = handle_area_fault(*current, *area, address, write);
    if (result == fault_result::resolved)
        return outcome::resolved;
    return result == fault_result::bus_error ? outcome::bus_error : outcome::out_of_memory;
}

[[gnu::noinline]] void send_segv(int code, uintptr_t address, bool write)
{
    // The details are stored before the signal is sent, so they are in place when it is handled.
    current->thread.fault_addr = address;
    current->thread.fault_code = write;
    force_sig_info(SIGSEGV, signal_info{.si_signo = SIGSEGV, .si_code = code, .si_addr = address}, *current);
}

void fix_up_or_oops(exception_frame& frame, uintptr_t address)
{
    // The table is searched by the address of the faulting instruction, not by the address it
    // tried to reach.
    uintptr_t fixup = find_exception_fixup(frame.epc);
    if (!fixup) {
        printk(KERN_ALERT
               "Unable to handle kernel paging request at virtual address %08lx, epc == %08x, ra == %08x\n",
               address, frame.epc, frame.regs[reg::ra]);
        kernel_oops("Oops", frame, "fault:do_page_fault", __LINE__);
    }
    current->thread.fault_user_addr = address;
    printk(KERN_DEBUG "%s: Exception at [<%x>] (%lx)\n", current->command_name, frame.epc, fixup);
    // Returning from the exception now continues at the fix-up instead of repeating the access.
    frame.epc = fixup;
}

// Nothing can stand in for init, so its faults wait for the pages that the others' ends and the swap set
// free, and try again.
bool waits_for_memory(const task& faulting)
{
    return &faulting == orphan_reaper && faulting.pid == init_pid;
}

outcome resolve_waiting_if_init(mm_struct& mm, uintptr_t address, bool write)
{
    outcome what;
    // Each call of resolve takes and releases the semaphore itself, so it is not held during the
    // sleep and others can go on to free memory.
    while ((what = resolve(mm, address, write)) == outcome::out_of_memory && waits_for_memory(*current))
        sleep_ticks(memory_wait_ticks);
    return what;
}

void do_page_fault(exception_frame& frame, bool write, uintptr_t address)
{
    // In these cases there is no program memory to look up, or sleeping is forbidden. Code that
    // turns bottom halves off relies on this to get an error instead of a wait.
    if (in_interrupt() || !current->mm || address >= user_space_end)
        return fix_up_or_oops(frame, address);

    // Resolving may sleep, so interrupts must be on from here.
    irq_enable();
    switch (outcome what = resolve_waiting_if_init(*current->mm, address, write)) {
    case outcome::resolved:
        return;
    case outcome::not_mapped:
    case outcome::not_permitted:
        if (frame.from_user())
            send_segv(what == outcome::not_mapped ? SEGV_MAPERR : SEGV_ACCERR, address, write);
        break;
    case outcome::bus_error:
        // The signal is sent even if the kernel made the access; the fix-up below then follows as
        // well.
        current->thread.fault_addr = address;
        force_sig(SIGBUS, *current);
        break;
    case outcome::out_of_memory:
        printk("VM: killing process %s\n", current->command_name);
        if (frame.from_user())
            exit_process(SIGKILL);
        break;
    }
    // A kernel access that failed for whatever reason ends here, after the semaphore has been
    // released.
    if (!frame.from_user())
        fix_up_or_oops(frame, address);
}

} // namespace

void handle_read_fault(exception_frame& frame)
{
    // The address is read before do_page_fault enables interrupts, since a later fault would
    // overwrite the register.
    do_page_fault(frame, false, cp0::bad_vaddr::read());
}

void handle_write_fault(exception_frame& frame)
{
    do_page_fault(frame, true, cp0::bad_vaddr::read());
}

bool make_writable(uintptr_t address)
{
    // Calls resolve directly, so a shortage of memory gives false at once, even for init.
    return current->mm && resolve(*current->mm, address, true) == outcome::resolved;
}
