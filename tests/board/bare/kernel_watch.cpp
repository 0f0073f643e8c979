// A program that looks like a kernel to the board's watch: it has a log ring, a task record at the bottom
// of 8 KB stacks, boot code that is freed, and panic and oops routines. The boot option says how it ends:
// "panic", "oops", "stack" (a stack that grows into its task record), "freed" (a call into freed boot
// code) or "hang" (a stop with interrupts off). Without one it only logs.
#include "bare.h"

constexpr u32 ring_size = 1024;
char kernel_log_buffer[ring_size];
u32 log_ring_start;
u32 log_ring_length;
int panic_timeout;

// How much of each 8 KB stack block the task record takes.
asm(".globl task_record_size; .set task_record_size, 1024");

void log(const char* text)
{
    for (; *text; text++) {
        kernel_log_buffer[(log_ring_start + log_ring_length) % ring_size] = *text;
        if (log_ring_length == ring_size)
            log_ring_start++;
        else
            log_ring_length++;
    }
}

[[noreturn, gnu::noinline]] void panic(const char* message)
{
    log("<0>Kernel panic: ");
    log(message);
    log("\n");
    for (;;)
        ;
}

[[noreturn, gnu::noinline]] void kernel_oops(const char* message)
{
    log("<1>");
    log(message);
    log("\n");
    for (;;)
        ;
}

[[gnu::noinline, gnu::section(".init.text")]] int boot_only_work(int value)
{
    asm volatile("" : "+r"(value));
    return value + 1;
}

namespace {

volatile int depth_reached;

[[gnu::noinline]] int deep(int depth)
{
    volatile char frame[512];
    frame[0] = char(depth);
    depth_reached = depth;
    return depth > 100 ? 0 : deep(depth + 1) + frame[0];
}

// An 8 KB-aligned stack block of its own, with the record at its bottom.
alignas(8192) char task_block[8192];

[[gnu::noinline]] void grow_into_the_record()
{
    asm volatile("move $s0, $sp\n move $sp, %0\n jal %1\n nop\n move $sp, $s0"
                 :
                 : "r"(task_block + sizeof task_block - 16), "r"(deep)
                 : "s0", "ra", "a0", "v0", "memory");
}

} // namespace

int main()
{
    log("<6>Kavro pretends to boot\n");
    int before_freeing = boot_only_work(1);
    log("<6>Freeing unused kernel memory: 4k freed\n");
    if (has_boot_option("panic"))
        panic("nothing left to try");
    if (has_boot_option("oops"))
        kernel_oops("Oops in a test");
    if (has_boot_option("stack"))
        grow_into_the_record();
    if (has_boot_option("freed")) {
        for (volatile int n = 0; n < 100000; n = n + 1) // the board looks at the log now and then
            ;
        boot_only_work(3);
    }
    if (has_boot_option("hang"))
        for (;;)
            ;
    CHECK_EQ(before_freeing, 2); // the checks come last: outside a scenario they are breakpoints
    return 0;
}
