// Checks for code that runs on the handheld: guest programs, bare-metal programs and kernel test drivers.
//
//     #include <support/check.h>
//
//     CHECK(child > 0);
//     CHECK_EQ(write(fd, "abc", 3), 3);
//     CHECK_EQ(open("/nowhere", O_RDONLY), -ENOENT);
//     NOTE("forked", child);
//     checks_done(0);
//
// A check that fails is reported at once, with its file, line and text, and the program goes on; a check
// that holds is counted. The board takes the reports straight from the processor, through a reserved break
// code, so they need no driver, system call or console, and work the same in user and in kernel mode. The
// scenario turns each failure into a test failure at the check's own line. Outside a scenario the break
// code is an ordinary breakpoint.
//
// Values are compared as 64-bit signed numbers; pointers and enumerations are taken as numbers too.
#pragma once

#include "report_calls.h"

namespace check {

// What a report points at. The host reads it at the offsets of report_calls.h.
struct report {
    const char* file;
    unsigned line;
    const char* text;
    relation how;
    long long left;
    long long right;
};
static_assert(__builtin_offsetof(report, line) == report_at::line &&
              __builtin_offsetof(report, text) == report_at::text &&
              __builtin_offsetof(report, how) == report_at::how &&
              __builtin_offsetof(report, left) == report_at::left &&
              __builtin_offsetof(report, right) == report_at::right && sizeof(report) == report_at::size);

// The instruction is `break` with the code 0xb0a7d, split as the assembler wants it.
inline void call_host(call what, const void* argument)
{
    register unsigned operation asm("$4") = static_cast<unsigned>(what);
    register const void* record asm("$5") = argument;
    asm volatile("break 0x2c2, 0x27d" : : "r"(operation), "r"(record) : "memory");
}

template <typename T>
constexpr long long as_number(T value)
{
    if constexpr (__is_enum(T))
        return static_cast<long long>(static_cast<__underlying_type(T)>(value));
    else if constexpr (__is_pointer(T))
        return static_cast<long long>(reinterpret_cast<unsigned long>(value));
    else
        return static_cast<long long>(value);
}

constexpr bool holds(relation how, long long left, long long right)
{
    switch (how) {
    case relation::holds:
        return left != 0;
    case relation::equal:
        return left == right;
    case relation::unequal:
        return left != right;
    case relation::less:
        return left < right;
    case relation::less_or_equal:
        return left <= right;
    case relation::greater:
        return left > right;
    case relation::greater_or_equal:
        return left >= right;
    }
    return false;
}

// Tells the scenario how a check went.
void record(bool held, relation how, long long left, long long right, const char* file, unsigned line,
            const char* text);

// Both give whether the check held, for code that cannot go on after a failure. The outcome is worked
// out here, in sight of the caller, so that what the caller knows afterwards follows from the check.
inline bool verify(relation how, long long left, long long right, const char* file, unsigned line,
                   const char* text)
{
    bool held = holds(how, left, right);
    record(held, how, left, right, file, line, text);
    return held;
}

template <typename L, typename R>
inline bool compare(relation how, L left, R right, const char* file, unsigned line, const char* text)
{
    return verify(how, as_number(left), as_number(right), file, line, text);
}

// A line for the scenario's failure report: the text, and the value when one is given.
void note(const char* text);
void note(const char* text, long long value);

} // namespace check

// Tells the scenario that the checks are over, with a status of the program's choosing.
inline void checks_done(int status = 0)
{
    check::call_host(check::call::done, reinterpret_cast<const void*>(status));
}

#define CHECK(condition)                                                                                     \
    ::check::verify(::check::relation::holds, bool(condition), 0, __FILE__, __LINE__, #condition)
#define CHECK_COMPARE(how, a, b, op)                                                                         \
    ::check::compare(::check::relation::how, (a), (b), __FILE__, __LINE__, #a " " op " " #b)
#define CHECK_EQ(a, b) CHECK_COMPARE(equal, a, b, "==")
#define CHECK_NE(a, b) CHECK_COMPARE(unequal, a, b, "!=")
#define CHECK_LT(a, b) CHECK_COMPARE(less, a, b, "<")
#define CHECK_LE(a, b) CHECK_COMPARE(less_or_equal, a, b, "<=")
#define CHECK_GT(a, b) CHECK_COMPARE(greater, a, b, ">")
#define CHECK_GE(a, b) CHECK_COMPARE(greater_or_equal, a, b, ">=")
#define NOTE(...) ::check::note(__VA_ARGS__)
