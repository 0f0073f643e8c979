// The first instructions of the kernel. The loader leaves its argument count in a0 and its strings in a1.
#include "assembly.inc"

        .section .text.image_entry, "ax", @progbits

        routine image_entry
        la      $gp, init_task_union
        addiu   $t2, $gp, TASK_STACK_TOP
        addiu   $sp, $t2, -16

        la      $t0, __bss_begin
        la      $t1, _end
1:      addiu   $t0, 4
        bne     $t0, $t1, 1b
         sw     $zero, -4($t0)

        lui     $t0, %hi(kernel_stack_top)
        jal     arch_early_setup
         sw     $t2, %lo(kernel_stack_top)($t0)
        end_routine image_entry

// For debuggers: a kernel stack that comes closer than this to its block's start has overflowed.
        .globl  task_record_size
        .set    task_record_size, TASK_SIZE

// For debuggers: where a task record keeps what a list of the sleeping tasks shows.
        .globl  task_state_offset, task_wait_channel_offset, task_command_name_offset, task_pid_offset
        .globl  task_all_link_offset, task_saved_sp_offset, task_saved_ra_offset
        .set    task_state_offset, TASK_STATE
        .set    task_wait_channel_offset, TASK_WAIT_CHANNEL
        .set    task_command_name_offset, TASK_COMMAND_NAME
        .set    task_pid_offset, TASK_PID
        .set    task_all_link_offset, TASK_ALL_LINK
        .set    task_saved_sp_offset, TASK_SAVED_SP
        .set    task_saved_ra_offset, TASK_SAVED_RA
