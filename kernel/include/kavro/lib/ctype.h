// The character classes of ISO 8859-1.
#pragma once

#include <kavro/lib/flags.h>

// Classifies a character with one table lookup: a class is one bit, a table entry holds the set of
// bits for one character, and the predicates test that set. Case conversion and hexadecimal values
// build on the predicates.
enum class char_class : u8 {
    upper = 0x01,
    lower = 0x02,
    digit = 0x04,
    control = 0x08,
    punctuation = 0x10,
    space = 0x20,
    hex_letter = 0x40,
    hard_space = 0x80,
};
FLAG_ENUM(char_class);

struct char_class_table {
    // Has an entry for every u8 value, so the lookups need no range check; a negative char arrives
    // as 128 to 255.
    flags<char_class> of[256];
};

extern const char_class_table _ctype;

inline bool isupper(u8 c)
{
    return _ctype.of[c].has(char_class::upper);
}

inline bool islower(u8 c)
{
    return _ctype.of[c].has(char_class::lower);
}

inline bool isdigit(u8 c)
{
    return _ctype.of[c].has(char_class::digit);
}

inline bool isxdigit(u8 c)
{
    return _ctype.of[c].has_any(char_class::digit | char_class::hex_letter);
}

inline bool isalpha(u8 c)
{
    return _ctype.of[c].has_any(char_class::upper | char_class::lower);
}

inline bool isalnum(u8 c)
{
    return isalpha(c) || isdigit(c);
}

inline bool isspace(u8 c)
{
    return _ctype.of[c].has(char_class::space);
}

inline bool iscntrl(u8 c)
{
    return _ctype.of[c].has(char_class::control);
}

inline u8 tolower(u8 c)
{
    return isupper(c) ? c + ('a' - 'A') : c;
}

inline u8 toupper(u8 c)
{
    return islower(c) ? c - ('a' - 'A') : c;
}

// The value of a character for which `isxdigit` holds.
inline unsigned hex_digit_value(u8 c)
{
    // Folding the case first lets one subtraction serve both cases: 'F' becomes 'f', and 5 + 10
    // gives 15.
    return isdigit(c) ? c - '0' : tolower(c) - 'a' + 10;
}
