// What the command line tells the start-up.
#pragma once

inline constexpr unsigned init_vector_slots = 10;

// Both end in a null.
extern const char* init_argv[init_vector_slots];
extern const char* init_envp[init_vector_slots];
extern const char* init_command_path;

// Cuts the line into words in place.
void parse_boot_options(char* line);
