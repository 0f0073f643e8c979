// The shell's variables. All of them are handed to the programs it runs.
#pragma once

const char* get_variable(const char* name);
void set_variable(const char* name, const char* value);
void unset_variable(const char* name);
// Takes NAME=value; false when the text is no assignment.
bool assign(const char* text);
void import_environment(char** from);
char** environment();
void print_variables();
