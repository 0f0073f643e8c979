// System calls that need more than the entry's quick path: those with arguments on the program's stack,
// those that work on its registers, traced ones, and the indirect call.
#include "entries.h"
#include <asm/syscall_table.h>
#include <asm/syscalls.h>
#include <asm/uaccess.h>
#include <kavro/core/log.h>
#include <kavro/core/signal.h>

// Runs system calls from the registers saved in an exception frame, and lets the kernel make calls
// of its own. run_system_call finds the slot for the number in v0, gathers the argument words,
// invokes the slot and stores the outcome in v0 and a3, with a stop on either side if the task's
// calls are traced. sys_syscall does the same lookup for the number in a0, with the arguments one
// place further on, and simply returns its result. kernel_syscall traps from C++ code and leaves a
// failure's code in kernel_errno.
int kernel_errno;

namespace {

// A caller's stack has a place for every argument word, those that travel in registers included.
user_ptr<const u32> stack_words(const exception_frame& frame)
{
    return user_ptr<const u32>(frame.regs[reg::sp]);
}

// The argument words of one call. The indirect call's begin one place further on.
class call_arguments {
public:
    call_arguments(const syscall_slot& slot, const exception_frame& frame, unsigned shift)
        : slot_(slot), frame_(frame), shift_(shift)
    {}

    bool reach_the_stack() const { return slot_.words + shift_ > register_words; }

    void take_registers()
    {
        for (unsigned i = 0; i + shift_ < register_words; i++)
            words_[i] = frame_.regs[reg::a0 + i + shift_];
    }

    int take_all()
    {
        take_registers();
        // With four register words, an indirect call (shift 1) of four arguments takes words 0 to
        // 2 from a1 to a3, and word 3 from place 4 on the stack.
        for (unsigned i = register_words - shift_; i < slot_.words; i++) {
            if (int error = get_user(words_[i], stack_words(frame_) + i + shift_))
                return error;
        }
        return 0;
    }

    const u32* words() const { return words_; }

private:
    const syscall_slot& slot_;
    const exception_frame& frame_;
    unsigned shift_;
    u32 words_[max_call_words] = {};
};

void store_result(exception_frame& frame, long result)
{
    // Only -max_call_error to -1 mean failure. A result below that, such as an address with its
    // top bit set, is passed on as a success.
    bool failed = result < 0 && result >= -max_call_error;
    frame.regs[reg::a3] = failed;
    frame.regs[reg::v0] = failed ? -result : result;
    // settle_interrupted_call reads this to decide whether the call runs again, and clears it.
    if (failed)
        frame.regs[reg::call_error] = -result;
}

} // namespace

void run_system_call(exception_frame& frame)
{
    const syscall_slot* slot = find_syscall(frame.regs[reg::v0]);
    if (!slot)
        return store_result(frame, -ENOSYS);
    call_arguments arguments(*slot, frame, 0);
    if (int error = arguments.take_all())
        return store_result(frame, error);
    if (!current->flags.has(task_flag::trace_syscalls))
        return store_result(frame, slot->invoke(frame, arguments.words()));

    trace_syscall_stop();
    // The tracer may have changed the registers during the stop. The slot and the words from the
    // stack stay as first read.
    arguments.take_registers();
    // store_result overwrites a3, and a call that runs again needs the argument back.
    frame.regs[reg::saved_a3] = frame.regs[reg::a3];
    store_result(frame, slot->invoke(frame, arguments.words()));
    trace_syscall_stop();
}

long sys_syscall(exception_frame& frame)
{
    u32 number = frame.regs[reg::a0];
    const syscall_slot* slot = find_syscall(number);
    if (!slot)
        return -ENOSYS;
    // The number is read from a0, which stays the same, so the call would invoke itself without
    // end.
    if (number == to_underlying(call_number::syscall))
        return -EINVAL;

    call_arguments arguments(*slot, frame, 1);
    // A call whose words all fit in registers does not touch the stack, so its sp may have any
    // value.
    if (arguments.reach_the_stack() && !is_aligned(frame.regs[reg::sp], sizeof(u32))) {
        printk("unaligned usp -EFAULT\n");
        force_sig(SIGSEGV, *current);
        return -EFAULT;
    }
    if (int error = arguments.take_all())
        return error;
    return slot->invoke(frame, arguments.words());
}

long kernel_syscall(call_number number, uintptr_t first, uintptr_t second, uintptr_t third)
{
    register u32 v0 asm("$2") = to_underlying(number);
    register u32 a0 asm("$4") = first;
    register u32 a1 asm("$5") = second;
    register u32 a2 asm("$6") = third;
    register u32 failed asm("$7");
    asm volatile("syscall"
                 : "+r"(v0), "=r"(failed)
                 : "r"(a0), "r"(a1), "r"(a2)
                 : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "hi", "lo",
                   "memory");
    if (!failed)
        return v0;
    // On failure v0 holds the positive error code. The variable is shared, so a later failure
    // replaces it.
    kernel_errno = v0;
    return -1;
}
