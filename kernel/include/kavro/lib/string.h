// Bytes and zero-terminated strings in kernel memory. Nothing here sleeps or allocates.
#pragma once

#include <kavro/lib/types.h>

// The compiler also calls these on its own, so they keep their C names.
extern "C" {
void* memset(void* to, int byte, size_t count);
void* memcpy(void* to, const void* from, size_t count);
void* memmove(void* to, const void* from, size_t count);
int memcmp(const void* a, const void* b, size_t count);
}

const void* memchr(const void* bytes, int byte, size_t count);

size_t strlen(const char* text);
size_t strnlen(const char* text, size_t limit);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t limit);

// Ignores case, that of the Latin-1 letters too.
int strnicmp(const char* a, const char* b, size_t limit);

char* strcpy(char* to, const char* from);
char* strcat(char* to, const char* from);
char* strncat(char* to, const char* from, size_t limit);

// Fills all `size` bytes, with zeros after the text; a text that fills them is not terminated.
char* strncpy(char* to, const char* from, size_t size);

// Copies what fits and always terminates.
void copy_string(char* to, const char* from, size_t size);

template <size_t Size>
void copy_string(char (&to)[Size], const char* from)
{
    copy_string(to, from, Size);
}

char* strchr(const char* text, int byte);
char* strrchr(const char* text, int byte);
char* strpbrk(const char* text, const char* set);
char* strstr(const char* haystack, const char* needle);
size_t strspn(const char* text, const char* accept);

// Cuts the next token out of `rest` and moves `rest` behind it; null when only delimiters are left.
char* next_token(char*& rest, const char* delimiters);

// `next_token` with one shared position, so its caller must not sleep between calls.
char* strtok(char* text, const char* delimiters);
extern char* ___strtok;

inline bool strings_equal(const char* a, const char* b)
{
    return strcmp(a, b) == 0;
}

// What follows the prefix, or null when the text does not begin with it.
char* after_prefix(const char* text, const char* prefix);

// Base 0 reads "0x" as hexadecimal and a leading "0" as octal; a given base skips no prefix. The value
// wraps at 32 bits. `end`, unless null, receives the first byte that was not used.
unsigned long simple_strtoul(const char* text, char** end, unsigned base);
long simple_strtoul_signed(const char* text, char** end, unsigned base);

// Reads the decimal digits at the cursor and moves it behind them.
int read_decimal(const char*& cursor);
