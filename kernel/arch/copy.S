// Copying and filling memory.
//
// Each routine exists twice. A fault in the plain one is the kernel's own, and an oops. The one for a
// program's memory repeats the step that faulted byte by byte, so it stops at the very byte that is bad.
//
// The pointers advance only after all accesses of a step. A forward copy reads no byte twice, and reads
// each before it can be overwritten, so it is right for overlapping ranges with the destination below.
#include "assembly.inc"

// Repeats `step` while `size` bytes are left. a0 = to, a1 = from, a2 = bytes left, t8 = the end of a0.
        .macro  in_steps size, step, fixup
        andi    $t7, $a2, \size - 1
        beq     $t7, $a2, 2f
         subu   $t9, $t8, $t7
1:      \step   \size, \fixup
        addiu   $a0, \size
        bne     $a0, $t9, 1b
         addiu  $a1, \size
        move    $a2, $t7
2:
        .endm

        .macro  for_words size, action, fixup
        .set    .Lat, 0
        .rept   \size / 4
        \action \fixup
        .set    .Lat, .Lat + 4
        .endr
        .endm

        .macro  copy_word fixup
        guarded \fixup, lw $t0, .Lat($a1)
        guarded \fixup, sw $t0, .Lat($a0)
        .endm

// Two at a time, so that no store waits for its load.
        .macro  copy_words size, fixup
        .if     \size == 4
        for_words 4, copy_word, \fixup
        .else
        .set    .Lat, 0
        .rept   \size / 8
        guarded \fixup, lw $t0, .Lat($a1)
        guarded \fixup, lw $t1, .Lat + 4($a1)
        guarded \fixup, sw $t0, .Lat($a0)
        guarded \fixup, sw $t1, .Lat + 4($a0)
        .set    .Lat, .Lat + 8
        .endr
        .endif
        .endm

        .macro  copy_skewed_word fixup
        guarded \fixup, lwr $t0, .Lat($a1)
        guarded \fixup, lwl $t0, .Lat + 3($a1)
        guarded \fixup, sw $t0, .Lat($a0)
        .endm

        .macro  copy_skewed_words size, fixup
        for_words \size, copy_skewed_word, \fixup
        .endm

        .macro  copy name, retry, load_fault, store_fault
        sltiu   $t0, $a2, 8
        bnez    $t0, .L\name\()_bytes
         addu   $t8, $a0, $a2
        andi    $t0, $a0, 3
        beqz    $t0, 2f
         andi   $t1, $a1, 3
1:      guarded \load_fault, lbu $t0, 0($a1)
        guarded \store_fault, sb $t0, 0($a0)
        addiu   $a0, 1
        andi    $t0, $a0, 3
        bnez    $t0, 1b
         addiu  $a1, 1
        andi    $t1, $a1, 3
2:      bnez    $t1, .L\name\()_skewed
         subu   $a2, $t8, $a0
        in_steps 128, copy_words, \retry
        in_steps 16, copy_words, \retry
        in_steps 4, copy_words, \retry
.L\name\()_bytes:
        beq     $a0, $t8, 2f
         nop
1:      guarded \load_fault, lbu $t0, 0($a1)
        guarded \store_fault, sb $t0, 0($a0)
        addiu   $a0, 1
        bne     $a0, $t8, 1b
         addiu  $a1, 1
2:      jr      $ra
         nop
.L\name\()_skewed:
        in_steps 64, copy_skewed_words, \retry
        in_steps 4, copy_skewed_words, \retry
        b       .L\name\()_bytes
         nop
        .endm

        .macro  fill_word fixup
        guarded \fixup, sw $a3, .Lat($a0)
        .endm

        .macro  fill_words size, fixup
        for_words \size, fill_word, \fixup
        .endm

// a3 = the byte, four times.
        .macro  fill name, retry, fault
        sltiu   $t0, $a2, 8
        bnez    $t0, .L\name\()_bytes
         addu   $t8, $a0, $a2
        guarded \fault, swr $a3, 0($a0)
        ori     $a0, 3
        addiu   $t0, $t8, -1
        subu    $a2, $t0, $a0
        addiu   $a0, 1
        in_steps 64, fill_words, \retry
        in_steps 4, fill_words, \retry
.L\name\()_bytes:
        beq     $a0, $t8, 2f
         nop
1:      guarded \fault, sb $a3, 0($a0)
        addiu   $a0, 1
        bne     $a0, $t8, 1b
         nop
2:      jr      $ra
         nop
        .endm

        .text

        routine memcpy
        move    $v0, $a0
        copy    memcpy, none, none, none
        end_routine memcpy

        routine __copy_user
        move    $v0, $zero
        copy    user_copy, .Luser_copy_bytes, .Lclear_rest, .Lreport_rest
.Lclear_rest:
        subu    $v0, $t8, $a0
        b       .Lclear
         move   $a2, $v0
.Lreport_rest:
        jr      $ra
         subu   $v0, $t8, $a0
        end_routine __copy_user

        routine memset
        andi    $a3, $a1, 0xff
        sll     $t0, $a3, 8
        or      $a3, $t0
        sll     $t0, $a3, 16
        or      $a3, $t0
        move    $v0, $a0
        fill    memset, none, none
        end_routine memset

        routine __bzero
        move    $a2, $a1
        move    $v0, $zero
.Lclear:
        move    $a3, $zero
        fill    user_clear, .Luser_clear_bytes, .Lclear_fault
.Lclear_fault:
        beqzl   $v0, 1f                 // a copy that came here has its answer already
         subu   $v0, $t8, $a0
1:      jr      $ra
         nop
        end_routine __bzero
