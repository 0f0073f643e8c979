// Formatted text: the printf family, with d i u x X o c s p and %, the flags - 0 + space #, a width and a
// precision (either may be *), and the sizes hh h l ll z.
#pragma once

#include <kavro/abi/types.h>

using va_list = __builtin_va_list;
#define va_start(list, last) __builtin_va_start(list, last)
#define va_arg(list, type) __builtin_va_arg(list, type)
#define va_end(list) __builtin_va_end(list)

// The room that a decimal int takes at the most, "-2147483648", with its ending zero.
inline constexpr size_t int_text_size = 12;

extern "C" {

// Return the length of the whole text, even where it did not fit.
int vsnprintf(char* buffer, size_t size, const char* format, va_list arguments);
[[gnu::format(printf, 3, 4)]] int snprintf(char* buffer, size_t size, const char* format, ...);

// Write to a descriptor; return the bytes written, or -1.
[[gnu::format(printf, 2, 3)]] int dprintf(int fd, const char* format, ...);
[[gnu::format(printf, 1, 2)]] int printf(const char* format, ...);
[[gnu::format(printf, 1, 2)]] int eprintf(const char* format, ...);

// Writes the whole text, retrying short writes; returns 0 or -1.
int write_all(int fd, const void* bytes, size_t count);
int puts(const char* text); // with a newline, to standard output
void perror(const char* what);
}

// Prints "NAME: WHAT: the error in errno, in words" and returns 1, a command's status for a failure.
int fail(const char* name, const char* what);
// A tool's status once what it printed to standard output with printf and puts is accounted for: 1, after
// "NAME: standard output: the error", when some of it could not be written; else `status`.
int finish_output(const char* name, int status);
// Forgets an error of printf or puts, for a program that accounts for its output one part at a time.
void clear_output_error();
