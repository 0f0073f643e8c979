// Formatted text. Conversions: c s p n % o x X d i u, with flags, width, precision and the qualifiers
// h (16 bits), l and Z (32 bits) and L (64 bits). Usable in any context.
#pragma once

#include <kavro/lib/flags.h>
#include <kavro/lib/types.h>

using va_list = __builtin_va_list;
#define va_start __builtin_va_start
#define va_arg __builtin_va_arg
#define va_end __builtin_va_end

// Appends to a buffer and drops what does not fit. The text is always terminated.
class text_writer {
public:
    // `size` counts the terminator and is at least 1.
    text_writer(char* buffer, size_t size) : buffer_(buffer), room_(size - 1) { buffer_[0] = '\0'; }

    template <size_t Size>
    explicit text_writer(char (&buffer)[Size]) : text_writer(buffer, Size)
    {}

    [[gnu::format(printf, 2, 3)]] void print(const char* format, ...);
    void vprint(const char* format, va_list arguments);
    void put(char c);
    void put(const char* text);
    void put(const char* text, size_t length);

    // Appends `c` until the text is `length` long.
    void pad_to(size_t length, char c = ' ');

    // Cuts the text back to an earlier length.
    void truncate(size_t length);

    char* text() const { return buffer_; }
    size_t length() const { return length_; }
    size_t room() const { return room_ - length_; }

private:
    char* buffer_;
    size_t room_;
    size_t length_ = 0;
};

enum class number_style : u8 {
    zero_pad = 1,
    is_signed = 2, // the value is an s64
    plus = 4,      // '+' before a signed value that is not negative
    space = 8,     // ' ' there instead
    left = 16,
    alternate = 32, // "0" before octal, "0x" before hexadecimal
    upper_case = 64,
};
FLAG_ENUM(number_style);

// Writes `value` in `base`, from 2 to 36, padded to `width` and with at least `precision` digits; -1 for
// either means none. Gives the end of the text, where a terminator follows, or null for another base. The
// caller sizes the buffer.
char* format_number(char* buffer, u64 value, unsigned base, int width, int precision,
                    flags<number_style> styles);

// These return the number of characters stored, without the terminator: never more than `size` - 1.
[[gnu::format(printf, 3, 4)]] int snprintf(char* buffer, size_t size, const char* format, ...);
int vsnprintf(char* buffer, size_t size, const char* format, va_list arguments);

// The unbounded forms, for modules. The kernel's own code names its bound.
[[gnu::format(printf, 2, 3)]] int sprintf(char* buffer, const char* format, ...);
int vsprintf(char* buffer, const char* format, va_list arguments);
