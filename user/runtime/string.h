// Bytes, strings, characters and the numbers written in them.
#pragma once

#include <kavro/abi/types.h>

extern "C" {

void* memcpy(void* to, const void* from, size_t count);
void* memmove(void* to, const void* from, size_t count);
void* memset(void* to, int byte, size_t count);
int memcmp(const void* a, const void* b, size_t count);
void* memchr(const void* bytes, int byte, size_t count);

size_t strlen(const char* text);
size_t strnlen(const char* text, size_t limit);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t limit);
char* strcpy(char* to, const char* from);
char* strncpy(char* to, const char* from, size_t limit);
// Copies at most size - 1 bytes and always terminates; returns the length of `from`.
size_t strlcpy(char* to, const char* from, size_t size);
char* strcat(char* to, const char* from);
char* strchr(const char* text, int c);
char* strrchr(const char* text, int c);
char* strstr(const char* text, const char* part);
size_t strspn(const char* text, const char* accept);
size_t strcspn(const char* text, const char* reject);
char* strdup(const char* text);
char* strndup(const char* text, size_t limit);
const char* strerror(int number);

long strtol(const char* text, char** end, int base);
unsigned long strtoul(const char* text, char** end, int base);
unsigned long long strtoull(const char* text, char** end, int base);
}

// The last part of a path: what follows its last slash.
const char* base_name(const char* path);

// Reads the whole text as a decimal number, as strtol does; false if it is empty or has more after it.
bool parse_number(const char* text, long& value);

constexpr bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

constexpr bool is_space(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr bool is_upper(int c)
{
    return c >= 'A' && c <= 'Z';
}

constexpr bool is_lower(int c)
{
    return c >= 'a' && c <= 'z';
}

constexpr bool is_alpha(int c)
{
    return is_upper(c) || is_lower(c);
}

constexpr bool is_alnum(int c)
{
    return is_alpha(c) || is_digit(c);
}

constexpr int to_lower(int c)
{
    return is_upper(c) ? c - 'A' + 'a' : c;
}

template <typename T>
constexpr T min(T a, T b)
{
    return b < a ? b : a;
}

template <typename T>
constexpr T max(T a, T b)
{
    return a < b ? b : a;
}
