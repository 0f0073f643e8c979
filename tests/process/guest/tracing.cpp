// A tracer plants a breakpoint, reads and changes the tracee's memory and registers and stops it at its
// calls; and the system-call entry keeps the registers it promises to keep.
#include <kavro/abi/ptrace.h>
#include <kavro/abi/socket.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

namespace {

constexpr u32 break_instruction = 0x0000000d;
constexpr unsigned register_at = 1, register_v0 = 2; // the numbers of PTRACE_PEEKUSR and POKEUSR

volatile int poked_word = 5;
alignas(4096) u8 untouched[2 * 4096]; // in the tracee, never written or read before the tracer looks

[[gnu::noinline]] int traced_function(int x)
{
    asm volatile("" : "+r"(x));
    return x * 3;
}

int peek(int request, pid_t pid, uintptr_t address, long& word)
{
    return ptrace(request, pid, static_cast<long>(address), reinterpret_cast<long>(&word));
}

pid_t stopped_tracee(void (*body)())
{
    pid_t child = fork();
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, 0, 0);
        raise(SIGSTOP);
        body();
        _exit(0);
    }
    int status = 0;
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK(WIFSTOPPED(status));
    CHECK_EQ(WSTOPSIG(status), SIGSTOP);
    return child;
}

void call_the_function()
{
    int result = traced_function(2);
    getpid();
    _exit(result + poked_word);
}

void a_tracer_breaks_peeks_pokes_and_stops_at_calls()
{
    pid_t child = stopped_tracee(call_the_function);
    auto address = reinterpret_cast<uintptr_t>(traced_function);
    long word = 0;
    CHECK_EQ(peek(PTRACE_PEEKDATA, child, reinterpret_cast<uintptr_t>(&poked_word), word), 0);
    CHECK_EQ(word, 5);
    CHECK_EQ(ptrace(PTRACE_POKEDATA, child, reinterpret_cast<long>(&poked_word), 40), 0);
    // Memory that the tracee has not touched reads as zeros.
    word = -1;
    CHECK_EQ(peek(PTRACE_PEEKDATA, child, reinterpret_cast<uintptr_t>(untouched + 4096), word), 0);
    CHECK_EQ(word, 0);

    long original = 0;
    CHECK_EQ(peek(PTRACE_PEEKTEXT, child, address, original), 0);
    CHECK_EQ(ptrace(PTRACE_POKETEXT, child, static_cast<long>(address), break_instruction), 0);
    CHECK_EQ(peek(PTRACE_PEEKTEXT, child, address, word), 0);
    CHECK_EQ(static_cast<u32>(word), break_instruction);
    // Our own text keeps its instruction: the tracee's page was copied.
    CHECK_EQ(*reinterpret_cast<const u32*>(address), static_cast<u32>(original));

    CHECK_EQ(ptrace(PTRACE_CONT, child, 0, 0), 0);
    int status = 0;
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK(WIFSTOPPED(status));
    CHECK_EQ(WSTOPSIG(status), SIGTRAP);
    CHECK_EQ(peek(PTRACE_PEEKUSR, child, USER_PC, word), 0);
    CHECK_EQ(static_cast<uintptr_t>(word), address);

    // No coprocessor: its implementation word reads 0. A written FP register reads back.
    CHECK_EQ(peek(PTRACE_PEEKUSR, child, USER_FP_IMPLEMENTATION, word), 0);
    CHECK_EQ(word, 0);
    CHECK_EQ(ptrace(PTRACE_POKEUSR, child, USER_FP_BASE + 3, 0x1234), 0);
    CHECK_EQ(peek(PTRACE_PEEKUSR, child, USER_FP_BASE + 3, word), 0);
    CHECK_EQ(word, 0x1234);
    CHECK_EQ(ptrace(PTRACE_POKEUSR, child, USER_FP_BASE + 4, 0x5678), 0);
    CHECK_EQ(peek(PTRACE_PEEKUSR, child, USER_FP_BASE + 3, word), 0);
    CHECK_EQ(word, 0x1234);

    // Back to the real instruction, on to the next call, where the number is in v0.
    CHECK_EQ(ptrace(PTRACE_POKETEXT, child, static_cast<long>(address), original), 0);
    CHECK_EQ(ptrace(PTRACE_SYSCALL, child, 0, 0), 0);
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK(WIFSTOPPED(status));
    CHECK_EQ(WSTOPSIG(status), SIGTRAP);
    CHECK_EQ(peek(PTRACE_PEEKUSR, child, register_v0, word), 0);
    CHECK_EQ(word, static_cast<long>(call_number::getpid));
    // What the tracer writes into the frame at the stop is the program's, never the kernel's way on.
    CHECK_EQ(ptrace(PTRACE_POKEUSR, child, register_at, 0x12345678), 0);

    CHECK_EQ(ptrace(PTRACE_CONT, child, 0, 0), 0);
    // The exit of the call stops it once more.
    CHECK_EQ(waitpid(child, &status, 0), child);
    if (WIFSTOPPED(status)) {
        CHECK_EQ(ptrace(PTRACE_CONT, child, 0, 0), 0);
        CHECK_EQ(waitpid(child, &status, 0), child);
    }
    CHECK(WIFEXITED(status));
    CHECK_EQ(WEXITSTATUS(status), 2 * 3 + 40);
}

void sleep_forever()
{
    for (;;) {
        sleep_ms(60000);
    }
}

void killing_a_running_tracee_ends_it()
{
    pid_t child = stopped_tracee(sleep_forever);
    CHECK_EQ(outcome(ptrace(PTRACE_CONT, child, 0, SIGRTMAX)), -EIO);
    CHECK_EQ(ptrace(PTRACE_CONT, child, 0, 0), 0);
    sleep_ms(30);
    CHECK_EQ(ptrace(PTRACE_KILL, child, 0, 0), 0);
    int status = 0;
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK(WIFSIGNALED(status));
    CHECK_EQ(WTERMSIG(status), SIGKILL);

    // Kernel threads have no memory to trace; pid 2 is one of those that start before init's command.
    CHECK_EQ(ptrace(PTRACE_ATTACH, 2, 0, 0), -1);
    CHECK_EQ(errno, EPERM);
}

// The values that a call leaves in the registers the entry promises to keep, after `syscall` with `number`.
struct kept_registers {
    u32 a[3];
    u32 v1;
    u32 s[8];
    u32 fp;
    u32 result;
    u32 failed;
};

// The registers that the calling convention has a function keep, in the first 36 bytes of its frame.
asm(R"(
    .macro save_callee_saved
    sw $s0, 0($sp)
    sw $s1, 4($sp)
    sw $s2, 8($sp)
    sw $s3, 12($sp)
    sw $s4, 16($sp)
    sw $s5, 20($sp)
    sw $s6, 24($sp)
    sw $s7, 28($sp)
    sw $fp, 32($sp)
    .endm
    .macro restore_callee_saved
    lw $s0, 0($sp)
    lw $s1, 4($sp)
    lw $s2, 8($sp)
    lw $s3, 12($sp)
    lw $s4, 16($sp)
    lw $s5, 20($sp)
    lw $s6, 24($sp)
    lw $s7, 28($sp)
    lw $fp, 32($sp)
    .endm
)");

extern "C" void call_with_canaries(u32 number, kept_registers* out);
asm(R"(
    .text
    .globl call_with_canaries
    .type call_with_canaries, @function
call_with_canaries:
    .set noreorder
    addiu $sp, $sp, -48
    sw $ra, 44($sp)
    save_callee_saved
    sw $a1, 36($sp)
    move $t9, $a0
    li $s0, 0x50505050
    li $s1, 0x51515151
    li $s2, 0x52525252
    li $s3, 0x53535353
    li $s4, 0x54545454
    li $s5, 0x55555555
    li $s6, 0x56565656
    li $s7, 0x57575757
    li $fp, 0x5f5f5f5f
    li $a0, 0x40404040
    li $a1, 0x41414141
    li $a2, 0x42424242
    li $v1, 0x33333333
    move $v0, $t9
    syscall
    lw $t0, 36($sp)
    nop
    sw $a0, 0($t0)
    sw $a1, 4($t0)
    sw $a2, 8($t0)
    sw $v1, 12($t0)
    sw $s0, 16($t0)
    sw $s1, 20($t0)
    sw $s2, 24($t0)
    sw $s3, 28($t0)
    sw $s4, 32($t0)
    sw $s5, 36($t0)
    sw $s6, 40($t0)
    sw $s7, 44($t0)
    sw $fp, 48($t0)
    sw $v0, 52($t0)
    sw $a3, 56($t0)
    restore_callee_saved
    lw $ra, 44($sp)
    jr $ra
    addiu $sp, $sp, 48
    .set reorder
    .size call_with_canaries, . - call_with_canaries
)");

int canaries_broken(const kept_registers& kept)
{
    int broken = 0;
    broken += kept.a[0] != 0x40404040u;
    broken += kept.a[1] != 0x41414141u;
    broken += kept.a[2] != 0x42424242u;
    broken += kept.v1 != 0x33333333u;
    for (int i = 0; i < 8; i++)
        broken += kept.s[i] != 0x50505050u + 0x01010101u * i;
    broken += kept.fp != 0x5f5f5f5fu;
    return broken;
}

void the_entry_keeps_its_registers()
{
    struct number_case {
        u32 number;
        u32 result;
        u32 failed;
    };
    const number_case cases[] = {
        {static_cast<u32>(call_number::getpid), static_cast<u32>(getpid()), 0},
        {3999, ENOSYS, 1},
        {4219, ENOSYS, 1},
        {0x7fffffff, ENOSYS, 1},
        {4017, ENOSYS, 1},
        {static_cast<u32>(call_number::sched_yield), 0, 0},
    };
    for (const number_case& each : cases) {
        kept_registers kept{};
        call_with_canaries(each.number, &kept);
        CHECK_EQ(kept.result, each.result);
        CHECK_EQ(kept.failed, each.failed);
        CHECK_EQ(canaries_broken(kept), 0);
    }

    // Through many ticks and switches to a busy sibling.
    pid_t busy = fork();
    if (busy == 0) {
        for (;;)
            sched_yield();
    }
    int broken = 0;
    for (int i = 0; i < 2000; i++) {
        kept_registers kept{};
        call_with_canaries(static_cast<u32>(i % 2 ? call_number::sched_yield : call_number::getppid), &kept);
        broken += canaries_broken(kept);
    }
    kill(busy, SIGKILL);
    waitpid(busy, nullptr, 0);
    CHECK_EQ(broken, 0);
}

// Every register but sp, ra, k0 and k1 holds a canary through a loop that ticks and signals interrupt;
// v0 counts the turns. The registers are stored afterwards in `out`, in the order of their numbers.
extern "C" void spin_with_canaries(u32 turns, u32* out);
asm(R"(
    .text
    .globl spin_with_canaries
    .type spin_with_canaries, @function
spin_with_canaries:
    .set noreorder
    .set noat
    addiu $sp, $sp, -56
    sw $ra, 52($sp)
    save_callee_saved
    sw $gp, 36($sp)
    sw $a1, 40($sp)
    move $v0, $a0
    li $1, 0x01010101
    li $3, 0x03030303
    li $4, 0x04040404
    li $5, 0x05050505
    li $6, 0x06060606
    li $7, 0x07070707
    li $8, 0x08080808
    li $9, 0x09090909
    li $10, 0x0a0a0a0a
    li $11, 0x0b0b0b0b
    li $12, 0x0c0c0c0c
    li $13, 0x0d0d0d0d
    li $14, 0x0e0e0e0e
    li $15, 0x0f0f0f0f
    li $16, 0x10101010
    li $17, 0x11111111
    li $18, 0x12121212
    li $19, 0x13131313
    li $20, 0x14141414
    li $21, 0x15151515
    li $22, 0x16161616
    li $23, 0x17171717
    li $24, 0x18181818
    li $25, 0x19191919
    li $28, 0x1c1c1c1c
    li $30, 0x1e1e1e1e
1:  addiu $v0, $v0, -1
    bnez $v0, 1b
    nop
    sw $2, 44($sp)
    lw $2, 40($sp)
    nop
    sw $1, 4($2)
    sw $3, 12($2)
    sw $4, 16($2)
    sw $5, 20($2)
    sw $6, 24($2)
    sw $7, 28($2)
    sw $8, 32($2)
    sw $9, 36($2)
    sw $10, 40($2)
    sw $11, 44($2)
    sw $12, 48($2)
    sw $13, 52($2)
    sw $14, 56($2)
    sw $15, 60($2)
    sw $16, 64($2)
    sw $17, 68($2)
    sw $18, 72($2)
    sw $19, 76($2)
    sw $20, 80($2)
    sw $21, 84($2)
    sw $22, 88($2)
    sw $23, 92($2)
    sw $24, 96($2)
    sw $25, 100($2)
    sw $28, 112($2)
    sw $30, 120($2)
    restore_callee_saved
    lw $gp, 36($sp)
    lw $ra, 52($sp)
    jr $ra
    addiu $sp, $sp, 56
    .set at
    .set reorder
    .size spin_with_canaries, . - spin_with_canaries
)");

volatile int handled_alarms;

// A handler that uses the registers itself, so that a sloppy return would show.
void busy_handler(int)
{
    handled_alarms = handled_alarms + 1;
    kept_registers scratch{};
    call_with_canaries(static_cast<u32>(call_number::getpid), &scratch);
}

void canaries_survive_ticks_signals_and_tracing()
{
    signal_action action{.sa_flags = SA_RESTART, .sa_handler = reinterpret_cast<uintptr_t>(busy_handler)};
    CHECK_EQ(sigaction(SIGALRM, &action, nullptr), 0);
    itimerval often{{0, 10000}, {0, 10000}};
    CHECK_EQ(setitimer(ITIMER_REAL, &often, nullptr), 0);
    u32 registers[32] = {};
    spin_with_canaries(3000000, registers);
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    CHECK_GT(handled_alarms, 3);
    int broken = 0;
    for (unsigned number = 1; number < 31; number++) {
        if (number == 2 || number == 26 || number == 27 || number == 29)
            continue;
        broken += registers[number] != number * 0x01010101u;
    }
    CHECK_EQ(broken, 0);

    // A traced child's calls stop twice each, and its registers come through unchanged.
    pid_t child = fork();
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, 0, 0);
        raise(SIGSTOP);
        int broken_in_child = 0;
        for (int i = 0; i < 20; i++) {
            kept_registers kept{};
            call_with_canaries(static_cast<u32>(call_number::getppid), &kept);
            broken_in_child += canaries_broken(kept);
        }
        _exit(broken_in_child);
    }
    int status = 0, stops = 0;
    for (;;) {
        CHECK_EQ(waitpid(child, &status, 0), child);
        if (!WIFSTOPPED(status))
            break;
        stops++;
        ptrace(PTRACE_SYSCALL, child, 0, 0);
    }
    CHECK(WIFEXITED(status));
    CHECK_EQ(WEXITSTATUS(status), 0);
    CHECK_GE(stops, 40);
}

void the_indirect_call_passes_the_real_arguments()
{
    // A call of a subsystem that the image may lack answers, one way or the other.
    long socket = kernel_call(call_number::socket, AF_INET, SOCK_DGRAM, 0);
    CHECK(socket == -ENOSYS || socket >= 0 || socket == -EAFNOSUPPORT || socket == -EINVAL);

    CHECK_EQ(kernel_call(call_number::syscall, static_cast<long>(call_number::getpid)), getpid());
    CHECK_EQ(kernel_call(call_number::syscall, static_cast<long>(call_number::syscall)), -EINVAL);
    CHECK_EQ(kernel_call(call_number::syscall, 4219), -ENOSYS);
    CHECK_EQ(kernel_call(call_number::syscall, 3999), -ENOSYS);

    // Four words reach the reboot call, so the command is seen; a wrong guard still refuses.
    CHECK_EQ(kernel_call(call_number::syscall, static_cast<long>(call_number::reboot), REBOOT_GUARD, 0x1234,
                         REBOOT_KEY_ON, 0),
             -EINVAL);
    CHECK_EQ(kernel_call(call_number::syscall, static_cast<long>(call_number::reboot), REBOOT_GUARD,
                         REBOOT_COMPANION_2, REBOOT_KEY_ON, 0),
             0);

    // A call with more than four arguments takes the fifth from the stack: mremap moving to a fixed place.
    void* old = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK_NE(reinterpret_cast<long>(old), -1);
    static_cast<char*>(old)[0] = 'm';
    auto target = static_cast<long>(0x30000000);
    CHECK_EQ(kernel_call(call_number::syscall, static_cast<long>(call_number::mremap),
                         reinterpret_cast<long>(old), 4096, 4096, MREMAP_MAYMOVE | MREMAP_FIXED, target),
             target);
    CHECK_EQ(*reinterpret_cast<char*>(target), 'm');
    munmap(reinterpret_cast<void*>(target), 4096);
}

// With its stack pointer so near the top that the fifth and sixth words would lie in the kernel, a call
// of six arguments fails without reading them. t9 is one of the registers that a call keeps.
extern "C" u32 six_arguments_near_the_top(u32 number);
asm(R"(
    .text
    .globl six_arguments_near_the_top
    .type six_arguments_near_the_top, @function
six_arguments_near_the_top:
    .set noreorder
    move $t9, $sp
    li $sp, 0x7ffffff0
    move $v0, $a0
    li $a0, 0
    li $a1, 4096
    li $a2, 3
    li $a3, 0x22
    syscall
    move $sp, $t9
    beqz $a3, 1f
    nop
    subu $v0, $zero, $v0
1:  jr $ra
    nop
    .set reorder
    .size six_arguments_near_the_top, . - six_arguments_near_the_top
)");

void stack_arguments_are_checked_where_they_are_read()
{
    CHECK_EQ(static_cast<int>(six_arguments_near_the_top(static_cast<u32>(call_number::mmap2))), -EFAULT);
}

// A tracee held at a stop that is sent another signal and then SIGKILL dies of the kill: it does not stop
// again for the signal that came first, where only its tracer could ever wake it.
void killing_a_stopped_tracee_ends_it_whatever_else_is_pending()
{
    pid_t child = stopped_tracee(sleep_forever);
    CHECK_EQ(kill(child, SIGHUP), 0);
    CHECK_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK(WIFSIGNALED(status));
    CHECK_EQ(WTERMSIG(status), SIGKILL);
    if (WIFSTOPPED(status)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
}

} // namespace

int main(int, char**, char**)
{
    a_tracer_breaks_peeks_pokes_and_stops_at_calls();
    killing_a_running_tracee_ends_it();
    killing_a_stopped_tracee_ends_it_whatever_else_is_pending();
    the_entry_keeps_its_registers();
    canaries_survive_ticks_signals_and_tracing();
    the_indirect_call_passes_the_real_arguments();
    stack_arguments_are_checked_where_they_are_read();
    checks_done();
    return 0;
}
