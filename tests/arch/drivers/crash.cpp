// Ways for the kernel to stop, chosen on the command line with "crash=": a kernel bug, a fault, a break
// instruction, a panic, a restart and a halt.
#include <asm/irq.h>
#include <asm/machine.h>
#include <kavro/core/boot_option.h>
#include <kavro/core/initcall.h>
#include <kavro/core/log.h>
#include <kavro/lib/bug.h>
#include <kavro/lib/string.h>
#include <kavro/memory/vmalloc.h>

namespace {

char chosen[16];

BOOT_CODE bool option_crash(char* value)
{
    copy_string(chosen, value);
    return true;
}
BOOT_OPTION("crash=", option_crash);

// The plain copy takes a fault as the kernel's own: it has no fix-up.
void copy_from_guard()
{
    char* area = static_cast<char*>(vmalloc(PAGE_SIZE));
    char here[16];
    memcpy(here, area + PAGE_SIZE - 8, sizeof here);
}

void panic_in_handler(int, void*, exception_frame&)
{
    panic("asked by an interrupt");
}

// The first software line of the processor raises interrupt 0 from within.
void panic_in_interrupt()
{
    constexpr u32 software_line_0 = 1u << 8;
    request_irq(0, panic_in_handler, {}, "crash", chosen);
    u32 cause;
    asm volatile("mfc0 %0, $13" : "=r"(cause));
    asm volatile("mtc0 %0, $13" : : "r"(cause | software_line_0));
    for (int i = 0; i < 1000; i++)
        compiler_barrier();
}

[[gnu::noinline]] void write_through(volatile int* pointer)
{
    *pointer = 1;
}

void crash()
{
    printk("crashing: %s\n", chosen);
    // NOLINTBEGIN(bugprone-branch-clone): the instructions differ, which it does not compare
    if (strings_equal(chosen, "bug"))
        bug_on(true);
    else if (strings_equal(chosen, "fault"))
        write_through(reinterpret_cast<volatile int*>(0x10));
    else if (strings_equal(chosen, "break"))
        asm volatile("break 7");
    else if (strings_equal(chosen, "trap"))
        asm volatile("teq $0, $0");
    else if (strings_equal(chosen, "overflow"))
        asm volatile(".set push; .set noreorder; lui $8, 0x7fff; add $8, $8, $8; .set pop" ::: "$8");
    else if (strings_equal(chosen, "reserved"))
        asm volatile(".word 0x7c000000");
    else if (strings_equal(chosen, "coprocessor"))
        asm volatile(".set push; .set hardfloat; mfc1 $8, $f0; .set pop" ::: "$8");
    // NOLINTEND(bugprone-branch-clone)
    else if (strings_equal(chosen, "copy"))
        copy_from_guard();
    else if (strings_equal(chosen, "irqpanic"))
        panic_in_interrupt();
    else if (strings_equal(chosen, "panic"))
        panic("asked by the %s driver", "crash");
    else if (strings_equal(chosen, "restart"))
        machine_restart(nullptr);
    else if (strings_equal(chosen, "halt"))
        machine_halt();
    printk("still running\n");
}
INITCALL(crash);

} // namespace
