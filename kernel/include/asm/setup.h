// Where the machine's start-up and the generic one call each other.
#pragma once

// On the first task's stack, with interrupts off and the boot-time allocator running.
[[noreturn]] void kernel_boot();

// Returns the command line, which its caller may cut up.
char* arch_machine_setup();

void install_trap_vectors();
void calibrate_delay_loop();
void check_wait_instruction();

// Gives the boot-only code and data to the page allocator.
void free_init_memory();
