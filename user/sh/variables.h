// The shell's variables. Only the exported ones reach the programs it runs; the special parameters ($0 to
// $9, $# and $!) are kept here under names that no assignment can make, and are never exported.
#pragma once

#include <kavro/abi/types.h>

const char* get_variable(const char* name);
// A new variable starts unexported; one that exists keeps its mark.
void set_variable(const char* name, const char* value);
void unset_variable(const char* name);
// Takes NAME=value; false when the text is no assignment.
bool assign(const char* text);
bool is_valid_name(const char* name, size_t length);
// Marks a variable that exists for the environment of programs; takes NAME or NAME=value.
void export_variable(const char* text);
void import_environment(char** from);
// The exported variables as NAME=value texts, for execve.
char** environment();
// NAME=value lines of every variable, or of the exported ones only.
void print_variables(bool only_exported);
