// Moving the processor between tasks, and the few other things about a thread that C++ cannot say.
#include "assembly.inc"

        .macro  task_registers op
        .irp    n, 0, 1, 2, 3, 4, 5, 6, 7
        \op     $s\n, TASK_SAVED_S0 + 4 * \n($gp)
        .endr
        \op     $fp, TASK_SAVED_FP($gp)
        \op     $ra, TASK_SAVED_RA($gp)
        \op     $sp, TASK_SAVED_SP($gp)
        .endm

        .text

// Interrupts are off in between, because the interrupt mask is read and written back.
        routine switch_to_task
        mfc0    $t0, CP0_STATUS
        sw      $t0, TASK_SAVED_STATUS($a0)
        ori     $t0, STATUS_INTERRUPT_ENABLE
        xori    $t0, STATUS_INTERRUPT_ENABLE
        mtc0    $t0, CP0_STATUS
        task_registers sw
        move    $gp, $a1
        task_registers lw
        addiu   $t0, $gp, TASK_STACK_TOP
        lui     $t1, %hi(kernel_stack_top)
        sw      $t0, %lo(kernel_stack_top)($t1)
        lw      $t0, TASK_SAVED_STATUS($gp)
        restore_status $t0, $t1
        jr      $ra
         move   $v0, $a0
        end_routine switch_to_task

// The child starts on an empty stack, so its body and argument travel in registers that a call keeps.
        routine kernel_thread
        move    $t9, $a0
        ori     $a0, $a2, CLONE_VM
        move    $a2, $a1
        move    $a1, $zero
        li      $v0, CALL_CLONE
        syscall
        beqz    $v0, 2f
         nop
        bnezl   $a3, 1f
         negu   $v0
1:      jr      $ra
         nop

2:      addiu   $sp, -16
        jalr    $t9
         move   $a0, $a2
        move    $a0, $v0
        li      $v0, CALL_EXIT
        syscall
        end_routine kernel_thread

        routine delay_loop
1:      bnez    $a0, 1b
         addiu  $a0, -1
        jr      $ra
         nop
        end_routine delay_loop

// The floating-point unit's registers. It must be enabled.
        .set    hardfloat

        .macro  fp_registers op
        .irp    n, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30
        \op     $f\n, 4 * \n($a0)
        .endr
        .endm

        routine store_fp_registers
        cfc1    $t0, $31
        fp_registers sdc1
        jr      $ra
         sw     $t0, FPU_FCSR($a0)
        end_routine store_fp_registers

        routine load_fp_registers
        fp_registers ldc1
        lw      $a0, FPU_FCSR($a0)
        end_routine load_fp_registers   // and on into the next

        routine write_fcsr
        ctc1    $a0, $31
        jr      $ra
         nop
        end_routine write_fcsr

        routine read_fcsr
        cfc1    $v0, $31
        jr      $ra
         nop
        end_routine read_fcsr
