// The class table of ISO 8859-1, worked out by the compiler.

#include <kavro/lib/ctype.h>

namespace {

// Sorts each character code into its classes by a chain of tests in which the first match wins,
// and keeps the answers in `_ctype`.
constexpr flags<char_class> classify(unsigned c)
{
    using enum char_class;
    constexpr unsigned del = 0x7f, no_break_space = 0xa0, times = 0xd7, divided_by = 0xf7;
    constexpr unsigned first_accented_upper = 0xc0, first_accented_lower = 0xdf;
    auto within = [c](unsigned low, unsigned high) { return low <= c && c <= high; };

    if (c == ' ' || c == no_break_space)
        return space | hard_space;
    // Must precede the general control test, which would take tab to carriage return without their
    // `space` flag.
    if (within('\t', '\r'))
        return control | space;
    if (c < ' ' || c == del)
        return control;
    // Both ends have returned already, so this leaves 0x80 to 0x9f without a class.
    if (within(del, no_break_space))
        return {};
    if (within('0', '9'))
        return digit;
    if (within('A', 'Z'))
        return c <= 'F' ? upper | hex_letter : upper;
    if (within('a', 'z'))
        return c <= 'f' ? lower | hex_letter : lower;
    if (c < first_accented_upper || c == times || c == divided_by)
        return punctuation;
    // 0xc0 to 0xde are upper and 0xdf to 0xff lower, less the two signs taken out above.
    return c < first_accented_lower ? upper : lower;
}

} // namespace

// `constinit` makes the build fail if the table cannot be computed at compile time, so no start-up
// code has to run before its first use.
constinit const char_class_table _ctype = [] {
    char_class_table table;
    for (unsigned c = 0; c < array_size(table.of); c++)
        table.of[c] = classify(c);
    return table;
}();
