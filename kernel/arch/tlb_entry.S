// The TLB's exceptions. These paths save nothing: they use k0, k1 and the page tables, and leave all
// that the tables cannot answer to `do_page_fault`.
#include "assembly.inc"

// k1 = the address of the faulting address's slot in the page directory.
        .macro  find_slot
        mfc0    $k0, CP0_BAD_VADDR
        load_global $k1, current_page_dir
        srl     $k0, PAGE_DIR_SHIFT
        sll     $k0, 2
        addu    $k1, $k0
        .endm

// Loads EntryLo0 and EntryLo1 from the pair of entries at k1.
        .macro  load_pair
        lw      $k0, 0($k1)
        lw      $k1, 4($k1)
        srl     $k0, PTE_TO_ENTRY_LO
        mtc0    $k0, CP0_ENTRY_LO0
        srl     $k1, PTE_TO_ENTRY_LO
        mtc0    $k1, CP0_ENTRY_LO1
        .endm

        .macro  write_and_return write, hazard_slots=2
        .rept   \hazard_slots
        nop
        .endr
        \write
        nop
        nop
        mips3   eret
        .endm

// A miss checks nothing. Under an empty slot it loads invalid entries, and the access traps again.
        .macro  refill name, context_shift=1, hazard_slots=2, table_first=0
        vector  \name
        find_slot
        .if     \table_first
        lw      $k1, 0($k1)
        mfc0    $k0, CP0_CONTEXT
        .else
        mfc0    $k0, CP0_CONTEXT
        lw      $k1, 0($k1)
        .endif
        srl     $k0, \context_shift
        andi    $k0, 0xff8              // the pair's place in its table
        addu    $k1, $k0
        load_pair
        write_and_return tlbwr, \hazard_slots
        end_vector \name
        .endm

        refill  tlb_refill_vr41xx, context_shift=3
        refill  tlb_refill_r4000
        refill  tlb_refill_r4600, hazard_slots=1
        refill  tlb_refill_nevada, table_first=1

// k1 = the address of the faulting address's own entry, k0 = that entry.
        .macro  find_entry
        find_slot
        lw      $k1, 0($k1)
        mfc0    $k0, CP0_BAD_VADDR
        srl     $k0, 10
        andi    $k0, 0xffc
        addu    $k1, $k0
        lw      $k0, 0($k1)
        .endm

// The older processors map single pages and have no `eret`.
#define RFE .word 0x42000010

        vector  tlb_refill_r3000
        find_entry
        mfc0    $k1, CP0_EPC
        mtc0    $k0, CP0_ENTRY_LO0
        nop
        tlbwr
        jr      $k1
         RFE
        end_vector tlb_refill_r3000

// The TLB holds the page but refuses the access. If the entry has the `needed` bits, this is only the
// first such access, and is recorded in the entry.
        .macro  first_access name, needed, recorded, fault
        routine \name
        find_entry
        tlbp
        andi    $k0, \needed
        xori    $k0, \needed
        bnez    $k0, 1f
         lw     $k0, 0($k1)
        ori     $k0, \recorded
        sw      $k0, 0($k1)
        ori     $k1, 4
        xori    $k1, 4
        load_pair
        write_and_return tlbwi
1:      j       \fault
         nop
        end_routine \name
        .endm

        .text
        first_access entry_tlb_load, PTE_MAY_READ, PTE_WAS_READ, entry_read_fault
        first_access entry_tlb_store, PTE_MAY_WRITE, PTE_WAS_WRITTEN, entry_write_fault
        first_access entry_tlb_modify, PTE_WRITABLE, PTE_WAS_WRITTEN, entry_write_fault
