// The ways into the kernel and the way out.
//
// An entry builds an `exception_frame` on the kernel stack and calls its handler with it. Until it has
// written Status the processor holds off interrupts, and only k0 and k1 are free.
#include "assembly.inc"

#define CALL_REGISTERS 2, 3, 4, 5, 6, 7, 25, 28, 31
#define CALLEE_SAVED 16, 17, 18, 19, 20, 21, 22, 23, 30
#define TEMPORARIES 1, 8, 9, 10, 11, 12, 13, 14, 15, 24

        .macro  frame_registers op, numbers:vararg
        .irp    n, \numbers
        \op     $\n, FRAME_REGS + 4 * \n($sp)
        .endr
        .endm

// Finds the kernel stack and the current task, and saves the registers that a call passes or returns.
// Leaves k0 alone, and the interrupted Status in k1.
        .macro  push_frame
        mfc0    $k1, CP0_STATUS
        sll     $k1, 3                  // coprocessor 0 is usable in the kernel only
        bltz    $k1, 1f
         move   $k1, $sp
        load_global $k1, kernel_stack_top
1:      sw      $sp, FRAME_SP - FRAME_SIZE($k1)
        addiu   $sp, $k1, -FRAME_SIZE
        sw      $zero, FRAME_CALL_ERROR($sp)
        frame_registers sw, CALL_REGISTERS
        mfc0    $k1, CP0_CAUSE
        sw      $k1, FRAME_CAUSE($sp)
        li      $gp, -TASK_BLOCK_SIZE
        and     $gp, $sp
        mfc0    $k1, CP0_STATUS
        sw      $k1, FRAME_STATUS($sp)
        .endm

        .macro  enter_kernel_mode interrupt_enable
        li      $t0, STATUS_COP0_USABLE | STATUS_MODE_BITS
        or      $t0, $k1
        xori    $t0, STATUS_MODE_BITS & ~\interrupt_enable
        mtc0    $t0, CP0_STATUS
        .endm

        .macro  interrupts_off
        mfc0    $t0, CP0_STATUS
        ori     $t0, STATUS_MODE_BITS
        xori    $t0, STATUS_MODE_BITS
        mtc0    $t0, CP0_STATUS
        .endm

// t0 = the soft interrupts that are waiting to run.
        .macro  softirqs_due
        lui     $t1, %hi(softirq_state)
        addiu   $t1, %lo(softirq_state)
        lw      $t0, SOFTIRQ_PENDING($t1)
        lw      $t1, SOFTIRQ_ENABLED($t1)
        and     $t0, $t1
        .endm

// The saved Status has the exception level set, so interrupts stay off until the `eret`.
        .macro  pop_frame
        lw      $v0, FRAME_STATUS($sp)
        restore_status $v0, $v1
        lw      $v0, FRAME_EPC($sp)
        mtc0    $v0, CP0_EPC
        frame_registers lw, CALL_REGISTERS
        lw      $sp, FRAME_SP($sp)
        mips3   eret
        .endm

        .macro  exception_entry name, handler
        routine \name
        lui     $k0, %hi(\handler)
        b       call_with_frame
         addiu  $k0, %lo(\handler)
        end_routine \name
        .endm

        .text

        exception_entry vr41xx_irq_entry, handle_interrupt
        exception_entry entry_read_fault, handle_read_fault
        exception_entry entry_write_fault, handle_write_fault
        exception_entry entry_address_error_load, emulate_unaligned_access
        exception_entry entry_address_error_store, emulate_unaligned_access
        exception_entry entry_bus_error_insn, handle_insn_bus_error
        exception_entry entry_bus_error_data, handle_data_bus_error
        exception_entry entry_breakpoint, handle_breakpoint
        exception_entry entry_reserved_insn, handle_reserved_insn
        exception_entry entry_coproc_unusable, handle_coproc_unusable
        exception_entry entry_overflow, handle_overflow
        exception_entry entry_trap, handle_trap_insn
        exception_entry entry_fp_exception, handle_fp_trap
        exception_entry entry_watch, handle_watch
        exception_entry entry_reserved_exception, handle_reserved_exception
        exception_entry entry_cache_error, report_cache_error

// Calls the handler in k0, with interrupts off.
        routine call_with_frame
        push_frame
        frame_registers sw, CALLEE_SAVED, TEMPORARIES
        mfhi    $t0
        mflo    $t1
        mfc0    $t2, CP0_EPC
        sw      $t0, FRAME_HI($sp)
        sw      $t1, FRAME_LO($sp)
        sw      $t2, FRAME_EPC($sp)
        move    $t9, $k0
        enter_kernel_mode 0
        jalr    $t9
         move   $a0, $sp
        end_routine call_with_frame

// The common return path; sp points at the frame. Interrupts are off from the checks to the `eret`, so
// that no wake-up slips in between.
        routine exception_return
        interrupts_off
        softirqs_due
        beqz    $t0, 1f
         lw     $t0, FRAME_STATUS($sp)
        andi    $t0, STATUS_INTERRUPT_ENABLE
        beqz    $t0, .Lrestore_all      // a trap out of an atomic section must not open it
         nop
        jal     run_softirqs
         nop
        lw      $t0, FRAME_STATUS($sp)
1:      andi    $t0, STATUS_USER_MODE
        beqz    $t0, .Lrestore_all
         lw     $t0, TASK_RESCHED_NEEDED($gp)
        bnez    $t0, .Lreschedule
         lw     $t0, TASK_SIGNAL_PENDING($gp)
        bnez    $t0, .Ldeliver_signals
         nop
.Lrestore_all:
        lw      $t0, FRAME_HI($sp)
        lw      $t1, FRAME_LO($sp)
        mthi    $t0
        mtlo    $t1
        frame_registers lw, TEMPORARIES, CALLEE_SAVED
        pop_frame

.Lreschedule:
        jal     schedule
         nop
        b       exception_return
         nop

.Ldeliver_signals:
        move    $a0, $zero
        jal     deliver_pending_signals
         move   $a1, $sp
        interrupts_off
        b       .Lrestore_all
         nop
        end_routine exception_return

        routine return_through_frame
        b       exception_return
         move   $sp, $a0
        end_routine return_through_frame

// A new task comes out of its first switch here, with the previous task in v0.
        routine fork_child_return
        jal     after_switch_hook
         move   $a0, $v0
        b       exception_return
         nop
        end_routine fork_child_return

// A call that needs nothing but its four registers runs from here and returns without reloading what its
// handler has preserved. The others, and all traced ones, are `run_system_call`'s. The registers that a
// handler preserves are saved in the frame only on the ways that may read it: the slow call and the slow
// return.
        routine syscall_entry
        push_frame
        mfc0    $t0, CP0_EPC
        addiu   $t0, 4
        sw      $t0, FRAME_EPC($sp)
        sw      $a3, FRAME_SAVED_A3($sp)
        enter_kernel_mode STATUS_INTERRUPT_ENABLE

        addiu   $t0, $v0, -CALL_FIRST
        sltiu   $t1, $t0, CALL_COUNT
        beqz    $t1, .Lelaborate_call
         move   $a0, $sp
        sll     $t0, SLOT_SHIFT
        la      $t1, syscall_table
        addu    $t0, $t1
        lbu     $t1, SLOT_PLAIN($t0)
        beqz    $t1, .Lelaborate_call
         lw     $t1, TASK_FLAGS($gp)
        andi    $t1, TASK_TRACE_SYSCALLS
        bnez    $t1, .Lelaborate_call
         lw     $t9, SLOT_INVOKE($t0)
        jalr    $t9
         addiu  $a1, $sp, FRAME_A0

        sltiu   $t0, $v0, -CALL_MAX_ERROR
        bnez    $t0, 1f
         xori   $t0, 1
        negu    $v0
        sw      $v0, FRAME_CALL_ERROR($sp)
1:      sw      $t0, FRAME_A3($sp)
        sw      $v0, FRAME_V0($sp)

        interrupts_off
        softirqs_due
        lw      $t1, TASK_RESCHED_NEEDED($gp)
        lw      $t2, TASK_SIGNAL_PENDING($gp)
        or      $t0, $t1
        or      $t0, $t2
        bnez    $t0, .Lcomplete_frame
         nop
        pop_frame

.Lelaborate_call:
        frame_registers sw, CALLEE_SAVED
        jal     run_system_call
         nop
        b       exception_return
         nop

.Lcomplete_frame:
        frame_registers sw, CALLEE_SAVED
        b       exception_return
         nop
        end_routine syscall_entry

// k1 = the exception code, times four.
        .macro  dispatch_on_code
        lui     $k0, %hi(exception_handler_table)
        addu    $k0, $k1
        lw      $k0, %lo(exception_handler_table)($k0)
        jr      $k0
         nop
        .endm

        vector  general_vector
        mfc0    $k1, CP0_CAUSE
        andi    $k1, CAUSE_CODE_FIELD
        dispatch_on_code
        end_vector general_vector

// The general vector of processors that trap when a line is reached under a second colour: dropping the
// line lets the access go through.
#define INDEX_STORE_TAG_D 0x09
#define HIT_WRITEBACK_INVALIDATE_SD 0x17

        vector  vce_general_vector
        mfc0    $k1, CP0_CAUSE
        andi    $k1, CAUSE_CODE_FIELD
        xori    $k0, $k1, 4 * CODE_DATA_COHERENCY
        beqz    $k0, 1f
         xori   $k0, $k1, 4 * CODE_INSN_COHERENCY
        beqz    $k0, 2f
         mfc0   $k0, CP0_BAD_VADDR
        dispatch_on_code
1:      mfc0    $k0, CP0_BAD_VADDR
        li      $k1, -4
        and     $k0, $k1
        mtc0    $zero, CP0_TAG_LO
        lui     $k1, %hi(vced_count)
        mips3   cache INDEX_STORE_TAG_D, 0($k0)
        b       3f
         addiu  $k1, %lo(vced_count)
2:      la      $k1, vcei_count
3:      mips3   cache HIT_WRITEBACK_INVALIDATE_SD, 0($k0)
        lw      $k0, 0($k1)
        addiu   $k0, 1
        sw      $k0, 0($k1)
        mips3   eret
        end_vector vce_general_vector

        vector  cache_error_stub
        la      $k0, entry_cache_error
        jr      $k0
         nop
        end_vector cache_error_stub

        vector  interrupt_vector_stub
1:      b       1b
         nop
        end_vector interrupt_vector_stub
