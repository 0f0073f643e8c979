// The TLB and the identifiers with which it tells address spaces apart.
//
// An entry stays until it is replaced, so every change of a page table is followed by one of these.
// None of them sleeps.
#pragma once

#include <asm/pgtable.h>

struct mm_struct;
struct vm_area_struct;

void tlb_flush_all();
void tlb_flush_mm(mm_struct& mm);
void tlb_flush_range(mm_struct& mm, uintptr_t start, uintptr_t end);
void tlb_flush_page(vm_area_struct& area, uintptr_t address);

// After a fault has been resolved: loads what the tables now say, if the area is the current task's.
void tlb_update_entry(vm_area_struct& area, uintptr_t address, pte entry);

void tlb_add_wired_entry(u32 entry_lo0, u32 entry_lo1, u32 entry_hi, u32 page_mask);

// Both make the address space the running one. The first, for the scheduler, keeps an identifier that is
// still good; the second, for exec and exit, always takes a new one.
void switch_address_space(mm_struct& next);
void activate_address_space(mm_struct& next);

// The last context handed out: a generation above an 8-bit identifier.
extern u32 asid_counter;
