// What the kernel does about its own faults: look for a fix-up, or else report and stop.
//
// The reports read memory through fix-ups themselves, since the registers may hold anything.
#include "boot.h"
#include "cp0.h"
#include <asm/sections.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <kavro/core/log.h>
#include <kavro/core/module.h>
#include <kavro/core/softirq.h>
#include <kavro/lib/bug.h>

namespace {

constexpr int console_shows_everything = 15;
constexpr unsigned max_words_shown = 41;
constexpr uintptr_t module_area_end = vmalloc_start + 8 * MB;

bool is_kernel_code(uintptr_t address)
{
    return (address >= address_of(_stext) && address < address_of(_etext)) ||
           (address >= vmalloc_start && address < module_area_end);
}

// Offers the words from `sp` to the end of its page to `show`, which tells whether it printed one.
template <typename Show>
void walk_stack(uintptr_t sp, const char* fault_text, Show show)
{
    unsigned shown = 0;
    for (; offset_in_page(sp) >= sizeof(u32); sp += sizeof(u32)) {
        u32 word;
        if (guarded_load(word, sp)) {
            printk("%s", fault_text);
            return;
        }
        if (!show(word, shown + 1))
            continue;
        shown++;
        if (shown == max_words_shown) {
            printk(" ...");
            return;
        }
    }
}

} // namespace

uintptr_t search_exception_table(span<const extable_entry> table, uintptr_t instruction)
{
    while (!table.empty()) {
        size_t middle = table.size() / 2;
        if (table[middle].instruction == instruction)
            return table[middle].fixup;
        table = table[middle].instruction < instruction ? table.after(middle + 1) : table.first(middle);
    }
    return 0;
}

uintptr_t find_exception_fixup(uintptr_t instruction)
{
    for (const module& owner : loaded_modules) {
        if (uintptr_t fixup = search_exception_table({owner.ex_table_start, owner.ex_table_end}, instruction))
            return fixup;
    }
    return 0;
}

// The linker leaves it nearly in order.
BOOT_CODE void sort_exception_table()
{
    for (extable_entry* next = __ex_table_begin; next != __ex_table_end; next++) {
        for (extable_entry* at = next; at != __ex_table_begin && at[-1].instruction > at->instruction; at--)
            swap(at[-1], at[0]);
    }
}

void show_registers(const exception_frame& frame)
{
    const u32* r = frame.regs;
    printk("$0 : %08x %08x %08x %08x\n", 0, r[1], r[2], r[3]);
    for (unsigned n = 4; n < 24; n += 4)
        printk("$%-2u: %08x %08x %08x %08x\n", n, r[n], r[n + 1], r[n + 2], r[n + 3]);
    printk("$24: %08x %08x\n", r[24], r[25]);
    printk("$28: %08x %08x %08x %08x\n", r[28], r[29], r[30], r[31]);
    printk("epc   : %08x\nStatus: %08x\nCause : %08x\n", frame.epc, frame.status, frame.cause);
}

void show_stack(uintptr_t sp)
{
    printk("Stack:");
    walk_stack(sp, " (Bad stack address)", [](u32 word, unsigned number) {
        printk(" %08x%s", word, number % 8 == 0 ? "\n      " : "");
        return true;
    });
}

void show_trace(uintptr_t sp)
{
    printk("\nCall Trace:");
    walk_stack(sp, " (Bad stack address)\n", [](u32 word, unsigned) {
        if (is_kernel_code(word))
            printk(" [<%08x>]", word);
        return is_kernel_code(word);
    });
}

void show_code(uintptr_t pc)
{
    printk("\nCode:");
    for (int i = -3; i <= 2; i++) {
        u32 word;
        if (guarded_load(word, pc + i * sizeof word)) {
            printk(" (Bad address in epc)\n");
            return;
        }
        printk("%c%08x%c", i == 0 ? '<' : ' ', word, i == 0 ? '>' : ' ');
    }
}

void kernel_oops(const char* message, const exception_frame& frame, const char* file, long line)
{
    if (console_loglevel != 0)
        console_loglevel = console_shows_everything;
    irq_disable();
    bh_disable(); // so that a fault in the report goes straight to its fix-up

    printk("%s", message);
    if (file)
        printk(" in %s, line %ld", file, line);
    printk(":\n");
    show_registers(frame);
    printk("Process %s (pid: %d, stackpage=%08lx)\n", current->command_name, current->pid,
           address_of(current));
    show_stack(frame.regs[reg::sp]);
    show_trace(frame.regs[reg::sp]);
    show_code(frame.epc);
    printk("\n");
    stop_processor();
}

// The fault must not wait for a semaphore that the caller holds. A program may have mapped page 0; then
// the `break` does it.
void force_kernel_fault()
{
    irq_disable();
    bh_disable();
    asm volatile("sw $0, 0($0); break");
    __builtin_unreachable();
}

void kernel_bug_report(const char* file, int line)
{
    irq_disable();
    printk("kernel BUG at %s:%d!\n", file, line);
    force_kernel_fault();
}
