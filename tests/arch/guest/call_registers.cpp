// What a system call leaves of the program's registers, on each of the kernel's ways back: a call that
// returns at once, one that fails, one that needs the whole frame, and one after which the task is
// rescheduled. Every register but the call's own (v0 and a3) gets a value of its own before the call.
#include <kavro/abi/calls.h>
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

constexpr unsigned dumped = 34; // the 32 registers, then hi and lo
constexpr u32 before(unsigned n)
{
    return 0x7e000000 + n;
}

// call_with_registers(number, registers): makes the call with register n holding before(n), and stores
// what each one holds after it.
extern "C" [[gnu::naked]] void call_with_registers(unsigned, u32*)
{
    asm volatile(
        ".set noreorder\n"
        ".set noat\n"
        "addiu $sp, $sp, -240\n"
        ".irp n, 16, 17, 18, 19, 20, 21, 22, 23, 28, 30, 31\n"
        "sw $\\n, (\\n - 16) * 4 + 24($sp)\n"
        ".endr\n"
        "sw $a0, 88($sp)\n"
        "sw $a1, 92($sp)\n"
        "li $t0, 0x7e000000 + 32\n"
        "mthi $t0\n"
        "li $t0, 0x7e000000 + 33\n"
        "mtlo $t0\n"
        ".irp n, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, "
        "28, 30, 31\n"
        "li $\\n, 0x7e000000 + \\n\n"
        ".endr\n"
        "lw $v0, 88($sp)\n"
        "syscall\n"
        ".irp n, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, "
        "25, 26, 27, 28, 29, 30, 31\n"
        "sw $\\n, \\n * 4 + 96($sp)\n"
        ".endr\n"
        "mfhi $t0\n"
        "sw $t0, 32 * 4 + 96($sp)\n"
        "mflo $t0\n"
        "sw $t0, 33 * 4 + 96($sp)\n"
        "lw $t1, 92($sp)\n"
        "addiu $t2, $sp, 96\n"
        "li $t3, 34\n"
        "1: lw $t4, 0($t2)\n"
        "addiu $t2, 4\n"
        "sw $t4, 0($t1)\n"
        "addiu $t3, -1\n"
        "bnez $t3, 1b\n"
        "addiu $t1, 4\n"
        ".irp n, 16, 17, 18, 19, 20, 21, 22, 23, 28, 30, 31\n"
        "lw $\\n, (\\n - 16) * 4 + 24($sp)\n"
        ".endr\n"
        "jr $ra\n"
        "addiu $sp, $sp, 240\n"
        ".set at\n"
        ".set reorder\n");
}

// What every call keeps: v1, a0 to a2, the saved registers s0 to s7 and fp, t9, gp, sp and ra.
constexpr unsigned kept[] = {3, 4, 5, 6, 16, 17, 18, 19, 20, 21, 22, 23, 25, 28, 30, 31};

void check_kept(call_number call, u32 expected_a3)
{
    u32 after[dumped];
    u32 sp;
    asm volatile("move %0, $sp" : "=r"(sp));
    call_with_registers(unsigned(call), after);
    NOTE("call", long(call));
    for (unsigned n : kept)
        CHECK_EQ(after[n], before(n));
    CHECK_EQ(after[29], sp - 240); // the stub's own frame
    CHECK_EQ(after[7], expected_a3);
}

} // namespace

int main(int, char**, char**)
{
    check_kept(call_number::getpid, 0);      // back at once
    check_kept(call_number::close, 1);       // descriptor 0x7e000004 is not open
    check_kept(call_number::mmap, 1);        // six arguments: the whole frame, and no length that fits
    check_kept(call_number::sched_yield, 0); // rescheduled on the way out
    checks_done();
    return 0;
}
