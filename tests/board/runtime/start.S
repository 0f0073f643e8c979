// The start and the exception vectors of bare-metal programs. The loader leaves Status with the boot
// vectors on; clearing that bit sends exceptions here.
        .set    noreorder
        .set    noat

#define STATUS $12
#define CAUSE $13
#define EPC $14
#define BAD_VADDR $8

// The frame of <runtime/bare.h>: the registers by number, then these.
#define FRAME_HI 128
#define FRAME_LO 132
#define FRAME_STATUS 136
#define FRAME_CAUSE 140
#define FRAME_EPC 144
#define FRAME_BAD_VADDR 148
#define FRAME_VECTOR 152
#define FRAME_SIZE 160

        .section .text.start, "ax", @progbits
        .globl  start
start:
        la      $sp, stack_top
        mtc0    $zero, STATUS
        la      $t0, __bss_begin
        la      $t1, _end
1:      beq     $t0, $t1, 2f
         nop
        sw      $zero, 0($t0)
        b       1b
         addiu  $t0, 4
2:      la      $t0, boot_argument_count
        sw      $a0, 0($t0)
        la      $t0, boot_arguments
        sw      $a1, 0($t0)
        jal     _Z4mainv                // int main()
         nop
        move    $a1, $v0
        li      $a0, 4                  // the checks are done, with main's result
        break   0x2c2, 0x27d
        .word   0x42000023              // hibernate, which the assembler does not know
3:      b       3b
         nop

        .section .vectors.refill, "ax", @progbits
        j       save_frame
         li     $k1, 0x000

        .section .vectors.general, "ax", @progbits
        j       save_frame
         li     $k1, 0x180

        .text
save_frame:
        la      $k0, exception_stack_top - FRAME_SIZE
        sw      $k1, FRAME_VECTOR($k0)
        .irp    n, 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,28,29,30,31
        sw      $\n, \n*4($k0)
        .endr
        mfhi    $t0
        sw      $t0, FRAME_HI($k0)
        mflo    $t0
        sw      $t0, FRAME_LO($k0)
        mfc0    $t0, STATUS
        sw      $t0, FRAME_STATUS($k0)
        mfc0    $t0, CAUSE
        sw      $t0, FRAME_CAUSE($k0)
        mfc0    $t0, EPC
        sw      $t0, FRAME_EPC($k0)
        mfc0    $t0, BAD_VADDR
        sw      $t0, FRAME_BAD_VADDR($k0)
        move    $a0, $k0
        jal     handle_exception
         addiu  $sp, $k0, -16

        la      $k0, exception_stack_top - FRAME_SIZE
        lw      $t0, FRAME_EPC($k0)
        mtc0    $t0, EPC
        lw      $t0, FRAME_STATUS($k0)
        mtc0    $t0, STATUS
        lw      $t0, FRAME_HI($k0)
        mthi    $t0
        lw      $t0, FRAME_LO($k0)
        mtlo    $t0
        .irp    n, 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,28,29,30,31
        lw      $\n, \n*4($k0)
        .endr
        .set    push
        .set    mips3
        eret
        .set    pop

// enter_user(pc): runs user code at `pc` until its first exception, with interrupts off. The handler
// brings the kernel's registers back and resumes at leave_user, which returns from here.
        .globl  enter_user
enter_user:
        la      $t0, kernel_context
        .irp    n, 16,17,18,19,20,21,22,23,28,29,30,31
        sw      $\n, (\n-16)*4($t0)
        .endr
        mtc0    $a0, EPC
        li      $t1, 0x12               // user mode, exception level
        mtc0    $t1, STATUS
        nop
        nop
        .set    push
        .set    mips3
        eret
        .set    pop

        .globl  leave_user
leave_user:
        jr      $ra
         nop

        .bss
        .balign 4
        .globl  boot_argument_count, boot_arguments
boot_argument_count:
        .space  4
boot_arguments:
        .space  4
        .globl  kernel_context
kernel_context:
        .space  16*4

        .balign 8192                    // a block of its own, as kernel stacks are
        .space  8192
stack_top:
        .space  4096
exception_stack_top:
