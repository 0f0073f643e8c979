// The machine's memory in figures.
#pragma once

struct system_info;

// Fills the RAM fields, in pages.
void si_meminfo(system_info& info);

// On the kernel log.
void print_memory_report();
