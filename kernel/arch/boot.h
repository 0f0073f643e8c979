// The machine's steps of start-up, and what they leave for the rest of this folder.
#pragma once

#include <asm/machine.h>

inline constexpr int machine_group_vr41xx = 10;
inline constexpr int machine_zivure_divudedad = 3;

// The loader's arguments joined by blanks, without the "mem=" words.
extern char loader_command_line[command_line_size];

void probe_cpu();
const char* cpu_name();

void load_mmu();
void tlb_init();
void sort_exception_table();

int vr41xx_firmware_init(int count, char** arguments);
void vr41xx_machine_setup();
void free_firmware_memory();

extern void (*machine_restart_hook)(const char* command);
extern void (*machine_halt_hook)();
extern void (*machine_power_off_hook)();

void vr41xx_restart(const char* command);
void vr41xx_power_off();
