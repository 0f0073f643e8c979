// The first moments of a task and of a program, and the idle task's loop.
#include "entries.h"
#include "instruction.h"
#include <asm/pgtable.h>
#include <kavro/core/exec_domain.h>
#include <kavro/core/sched.h>

// Prepares the registers from which a task or program first runs, and holds the idle loop.
// setup_child_thread copies the parent's exception frame, gives each side its own result, and sets
// the saved registers so that the first switch to the child resumes in fork_child_return.
// start_user_thread instead replaces the current frame for a fresh program.
uintptr_t kernel_stack_top;

namespace {

constexpr int idle_time_slice = -100;

} // namespace

void setup_child_thread(uintptr_t user_stack, task& child, exception_frame& parent_frame)
{
    // The current task's floating-point values are still in the processor, so they are stored
    // straight into the child.
    if (fpu_owner_task == current)
        save_fp_state(child);

    exception_frame& frame = user_frame(child);
    frame = parent_frame;
    // The child does not own the FPU; with the bit clear, its first floating-point instruction
    // traps.
    frame.status &= ~status_other_cops_usable;
    frame.regs[reg::v0] = 0;
    frame.regs[reg::a3] = 0;
    parent_frame.regs[reg::v0] = child.pid;
    if (current->personality != personality_native) {
        frame.regs[reg::v1] = 1;
        parent_frame.regs[reg::v1] = 0;
    }

    if (frame.from_user()) {
        frame.regs[reg::sp] = user_stack;
        child.thread.user_space_mask = user_address_mask;
    } else {
        frame.regs[reg::gp] = address_of(&child);
        frame.regs[reg::sp] = address_of(&child) + kernel_stack_offset;
        child.thread.user_space_mask = any_address_mask;
    }

    switch_registers& saved = child.thread.saved_regs;
    saved.sp = address_of(&frame);
    saved.ra = reinterpret_cast<uintptr_t>(fork_child_return);
    saved.status = read_status() & ~(status_other_cops_usable | status_privilege);
}

void start_user_thread(exception_frame& frame, uintptr_t entry, uintptr_t stack)
{
    u32 status = (frame.status & ~(status_cop0_usable | status_privilege)) | status_user_mode;
    // The whole frame is replaced, so no old register value reaches the new program. Status is
    // worked out first because it derives from the old frame.
    frame = {.epc = entry, .status = status};
    frame.regs[reg::sp] = stack;
    current->thread.user_space_mask = user_address_mask;
}

uintptr_t get_wchan(const task* sleeper)
{
    if (!sleeper || sleeper == current || sleeper->state == task_state::running)
        return 0;
    uintptr_t resume = sleeper->thread.saved_regs.ra;
    // A child that has not run yet still has this return address, and is reported by it instead of
    // a wait channel.
    return resume == reinterpret_cast<uintptr_t>(fork_child_return) ? resume
                                                                    : address_of(sleeper->wait_channel);
}

void idle_loop()
{
    current->time_slice = idle_time_slice;
    current->quantum = 0;
    idle_task_init();
    for (;;) {
        while (!read_once(current->resched_needed))
            execute<standby_instruction>();
        schedule();
        trim_pgtable_cache(pgtable_cache_marks.low, pgtable_cache_marks.high);
    }
}
