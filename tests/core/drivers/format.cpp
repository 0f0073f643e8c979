// The string and number library: formatting, number parsing and the string routines, on the cases that
// tell a formatter apart.
#include <kavro/core/boot_option.h>
#include <kavro/core/initcall.h>
#include <kavro/lib/ctype.h>
#include <kavro/lib/format.h>
#include <kavro/lib/string.h>
#include <support/check.h>

namespace {

// Formats and parses fixed inputs and compares each result with a literal, so a failed check
// points at one rule of the library. The `%` formats all pass through `formatted`, which renders
// into the one buffer `out`; a result therefore lasts only until the next call. The base table and
// the string checks use buffers of their own. One initcall runs the four groups in turn and then
// reports the end.
char out[128];

// Without the format attribute, so that the odd formats reach the formatter as they stand.
const char* formatted(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(out, sizeof out, format, arguments);
    va_end(arguments);
    return out;
}

// The expected text comes first because the format and its arguments fill the variadic part. The
// comparison is done before another call can overwrite `out`.
#define CHECK_FORMAT(expected, ...) CHECK(strings_equal(formatted(__VA_ARGS__), expected))

void formatting()
{
    CHECK_FORMAT("   ab|cd   |", "%5s|%-5s|", "ab", "cd");
    CHECK_FORMAT("000000ff", "%08x", 255);
    CHECK_FORMAT("0xff", "%#x", 255);
    CHECK_FORMAT("0XFF", "%#X", 255);
    CHECK_FORMAT("010", "%#o", 8);
    CHECK_FORMAT("+5", "%+d", 5);
    CHECK_FORMAT(" 5", "% d", 5);
    CHECK_FORMAT("-5", "%d", -5);
    CHECK_FORMAT("4294967295", "%u", -1);
    // The `h` narrows the argument to 16 bits before the sign is read: 65535 is 0xffff, which is
    // -1 as a signed short and stays 65535 under `%hu`.
    CHECK_FORMAT("-1", "%hd", 65535);
    CHECK_FORMAT("65535", "%hu", 65535);
    CHECK_FORMAT("abc", "%.3s", "abcdef");
    // Standard C prints nothing for a zero with precision 0, and no prefix for `%#x` of zero; this
    // formatter prints the digit and the prefix.
    CHECK_FORMAT("0", "%.0d", 0);
    CHECK_FORMAT("0x0", "%#x", 0);
    CHECK_FORMAT("<NULL>", "%s", static_cast<const char*>(nullptr));
    CHECK_FORMAT("00000000", "%p", nullptr);
    // Precision counts digits and width counts the whole field: 12 becomes 00012, then four spaces
    // fill it to nine. In the next case the sign takes one of the five places, leaving 0012.
    CHECK_FORMAT("    00012", "%9.5d", 12);
    CHECK_FORMAT("-0012", "%05d", -12);
    CHECK_FORMAT("-12  |", "%-5d|", -12);
    CHECK_FORMAT("   ab", "%*s", 5, "ab");
    // A negative width taken from an argument means left alignment in a field of its magnitude.
    CHECK_FORMAT("ab   |", "%*s|", -5, "ab");
    CHECK_FORMAT("x    |", "%-5c|", 'x');
    CHECK_FORMAT("100%", "100%%");
    CHECK_FORMAT("%y", "%y");
    CHECK_FORMAT("12345678901", "%Lu", 12345678901ULL);
    CHECK_FORMAT("-1", "%Ld", -1LL);
    int written = 0;
    formatted("abc%n", &written);
    CHECK_EQ(written, 3);

    // The bounded form cuts at its size and still ends the text.
    char small[6];
    // The result is the number of characters stored, 5, not the 8 that the whole text needs, as
    // standard C would answer. A caller can't detect a cut by looking for a result at or above the
    // size.
    CHECK_EQ(snprintf(small, sizeof small, "%s", "abcdefgh"), 5);
    CHECK(strings_equal(small, "abcde"));
}

// Every base from 2 to 36, with the flags that change the text around the digits.
void numbers_in_any_base()
{
    using enum number_style;
    struct number_case {
        u64 value;
        unsigned base;
        int width, precision;
        flags<number_style> styles;
        const char* expected; // null for a refused base
    };
    // A width or precision of -1 means none was given. Sign and prefix count towards the width: -7
    // in base 7 is -10, which width 5 with zeros makes -0010, and 255 in width 6 becomes 0x00ff.
    // In base 36, 1295 is 35 * 36 + 35, hence zz, and `alternate` adds nothing there.
    const number_case cases[] = {
        {5, 2, -1, -1, {}, "101"},
        {~0ull, 2, -1, -1, {}, "1111111111111111111111111111111111111111111111111111111111111111"},
        {8, 3, -1, -1, {}, "22"},
        {35, 36, -1, -1, {}, "z"},
        {35, 36, -1, -1, upper_case, "Z"},
        {36 * 36 - 1, 36, 4, -1, zero_pad, "00zz"},
        {1295, 36, -1, -1, alternate, "zz"},
        {static_cast<u64>(-7), 7, 4, -1, is_signed, " -10"},
        {static_cast<u64>(-7), 7, 5, -1, is_signed | zero_pad, "-0010"},
        {7, 7, -1, -1, is_signed | plus, "+10"},
        {9, 35, 3, 2, left, "09 "},
        {0, 20, -1, -1, {}, "0"},
        {255, 16, 6, -1, alternate | zero_pad, "0x00ff"},
        {8, 8, -1, -1, alternate, "010"},
        {~0ull, 10, -1, -1, {}, "18446744073709551615"},
        {1, 1, -1, -1, {}, nullptr},
        {1, 0, -1, -1, {}, nullptr},
        {1, 37, -1, -1, {}, nullptr},
    };
    for (const number_case& each : cases) {
        // The longest case is 64 binary digits, which leaves room for the terminator written
        // below.
        char text[80];
        // The result points just past the last character, where the loop puts the terminator
        // itself; a base outside 2 to 36 gives null.
        char* end = format_number(text, each.value, each.base, each.width, each.precision, each.styles);
        if (!each.expected) {
            CHECK(end == nullptr);
            continue;
        }
        if (!CHECK(end != nullptr))
            continue;
        *end = 0;
        NOTE(text);
        CHECK(strings_equal(text, each.expected));
    }
}

void numbers()
{
    char* end = nullptr;
    // Without a hex digit behind it, 0x is no prefix: the 0 is the number and parsing stops at the
    // x.
    CHECK_EQ(simple_strtoul("0x", &end, 0), 0u);
    CHECK_EQ(*end, 'x');
    CHECK_EQ(simple_strtoul("017", nullptr, 0), 15u);
    CHECK_EQ(simple_strtoul("0x1f", nullptr, 0), 31u);
    CHECK_EQ(simple_strtoul("0X1f", &end, 0), 0u);
    CHECK_EQ(*end, 'X');
    // An explicit base 16 does not skip a 0x prefix, unlike the standard function, so only the
    // leading 0 is read.
    CHECK_EQ(simple_strtoul("0x1f", &end, 16), 0u);
    CHECK_EQ(*end, 'x');
    CHECK_EQ(simple_strtoul("12ab", &end, 10), 12u);
    CHECK_EQ(*end, 'a');
    CHECK_EQ(simple_strtoul(" 5", &end, 10), 0u);
    CHECK_EQ(simple_strtoul_signed("-42", nullptr, 0), -42);
    // Overflow wraps instead of saturating: 4294967297 is 2^32 + 1, which leaves 1 in 32 bits.
    CHECK_EQ(simple_strtoul("4294967297", nullptr, 10), 1u);

    int values[4] = {};
    char list[] = "1,-2,0x10,4";
    // Slot 0 receives the count, so a size of 4 leaves room for three numbers. The fourth stays
    // unread and the result points at it.
    char* rest = get_options(list, 4, values);
    CHECK_EQ(values[0], 3);
    CHECK_EQ(values[1], 1);
    CHECK_EQ(values[2], -2);
    CHECK_EQ(values[3], 16);
    CHECK_EQ(*rest, '4');
    char nothing[] = "x";
    CHECK(get_options(nothing, 1, values) == nothing);
    CHECK_EQ(values[0], 0);
}

void strings()
{
    CHECK_EQ(strnicmp("ABC", "abd", 2), 0);
    CHECK_LT(strnicmp("ABC", "abd", 3), 0);
    CHECK_EQ(strnicmp("\xc0x", "\xe0x", 2), 0); // Latin-1 capitals fold too
    // A writable array, because strtok ends each token in place. It also remembers its position,
    // so the calls with null depend on the ones before them.
    char tokens[] = "  a b";
    CHECK(strings_equal(strtok(tokens, " "), "a"));
    CHECK(strings_equal(strtok(nullptr, " "), "b"));
    CHECK(strtok(nullptr, " ") == nullptr);
    const char haystack[] = "haystack";
    CHECK(strstr(haystack, "") == haystack);
    CHECK(strstr(haystack, "st") == haystack + 3);
    CHECK(strstr(haystack, "x") == nullptr);
    CHECK(strrchr(haystack, 'a') == haystack + 5);
    // The terminator counts as part of the string, so searching for 0 finds the end at offset 8.
    CHECK(strrchr(haystack, 0) == haystack + 8);
    CHECK_EQ(strspn("aabc", "ab"), 3u);
    CHECK(strpbrk("abc", "xc") == nullptr || *strpbrk("abc", "xc") == 'c');
    char joined[12] = "ab";
    CHECK(strings_equal(strncat(joined, "cdef", 2), "abcd"));
    CHECK(strings_equal(strncat(joined, "xyz", 0), "abcd"));
    CHECK_EQ(strnlen("abcdef", 3), 3u);
    // Bytes compare as unsigned; as signed values 0xff would be -1 and sort first.
    CHECK_LT(memcmp("\x01", "\xff", 1), 0);
    CHECK(isspace(static_cast<char>(160)));
    // 0xd7 is the Latin-1 multiplication sign, which sits in the middle of the capital letters.
    CHECK(isupper(static_cast<char>(0xc0)) && !isupper(static_cast<char>(0xd7)));
    CHECK(isxdigit('F') && !isxdigit('g'));
}

void run_format_checks()
{
    formatting();
    numbers_in_any_base();
    numbers();
    strings();
    checks_done();
}
INITCALL(run_format_checks);

} // namespace
