// The formatter behind printk, snprintf and the /proc texts.

#include <kavro/lib/ctype.h>
#include <kavro/lib/format.h>
#include <kavro/lib/math.h>
#include <kavro/lib/string.h>

namespace {

// Turns a format and its arguments into text in a bounded buffer. vprint() copies plain
// characters; at a '%', read_conversion() collects what precedes the letter, and convert() fetches
// the argument and passes it to format_text() or format_number(). Both write through text_writer,
// which drops what does not fit and keeps the text terminated. The helpers share one argument list
// by reference, so each must take exactly the arguments that its part of the format stands for.
constexpr int not_given = -1;
constexpr unsigned largest_base = 36;

// What stands between a '%' and its conversion letter.
struct conversion {
    flags<number_style> styles;
    int width = not_given;
    int precision = not_given;
    char qualifier = '\0';
};

flags<number_style> style_of(char flag)
{
    switch (flag) {
    case '-':
        return number_style::left;
    case '+':
        return number_style::plus;
    case ' ':
        return number_style::space;
    case '#':
        return number_style::alternate;
    case '0':
        return number_style::zero_pad;
    default:
        return {};
    }
}

// A '*' takes the count from the arguments; otherwise digits are read from the format. Without
// digits the result is 0 and the format stays put, so "%.s" has precision 0.
int read_count(const char*& format, va_list& arguments)
{
    if (*format != '*')
        return read_decimal(format);
    format++;
    return va_arg(arguments, int);
}

conversion read_conversion(const char*& format, va_list& arguments)
{
    conversion how;
    for (; !style_of(*format).none(); format++)
        how.styles |= style_of(*format);
    if (*format == '*' || isdigit(*format)) {
        int width = read_count(format, arguments);
        if (width < 0)
            how.styles |= number_style::left;
        how.width = abs(width);
    }
    if (*format == '.')
        how.precision = max(read_count(++format, arguments), 0);
    // strchr() also finds the terminator, so the end of the format has to be ruled out first.
    if (*format && strchr("hlLZ", *format))
        how.qualifier = *format++;
    return how;
}

void repeat(text_writer& out, char c, int count)
{
    // Callers pass a width minus a length unchecked. A width of not_given, or a text wider than
    // its field, makes the count negative, which means no padding.
    if (count > 0)
        out.pad_to(out.length() + count, c);
}

void format_text(text_writer& out, const char* text, int length, const conversion& how)
{
    bool left = how.styles.has(number_style::left);
    repeat(out, ' ', left ? 0 : how.width - length);
    out.put(text, length);
    repeat(out, ' ', left ? how.width - length : 0);
}

const char* sign_of(bool negative, flags<number_style> styles)
{
    if (!styles.has(number_style::is_signed))
        return "";
    if (negative)
        return "-";
    return styles.has(number_style::plus) ? "+" : styles.has(number_style::space) ? " " : "";
}

const char* prefix_of(unsigned base, flags<number_style> styles)
{
    if (!styles.has(number_style::alternate))
        return "";
    if (base == 8)
        return "0";
    if (base == 16)
        return styles.has(number_style::upper_case) ? "0X" : "0x";
    return "";
}

// The padding is written once: as spaces before the sign, zeros after the prefix, or spaces at the
// end. exchange() empties it for the later steps. In width 6, -42 becomes "   -42", with zero_pad
// "-00042", with left "-42   ", and with precision 4 " -0042".
void format_number(text_writer& out, u64 value, unsigned base, const conversion& how)
{
    bool negative = how.styles.has(number_style::is_signed) && static_cast<s64>(value) < 0;
    if (negative)
        value = -value;

    const char* alphabet = how.styles.has(number_style::upper_case) ? "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                    : "0123456789abcdefghijklmnopqrstuvwxyz";
    char digits[64]; // in base 2
    int count = 0;
    // Digits come out lowest first and are written backwards below. Testing at the end gives the
    // value 0 its one digit.
    do {
        digits[count++] = alphabet[value % base];
        value /= base;
    } while (value);

    const char* sign = sign_of(negative, how.styles);
    const char* prefix = prefix_of(base, how.styles);
    int zeros = max(how.precision - count, 0);
    int padding = how.width - static_cast<int>(strlen(sign) + strlen(prefix)) - zeros - count;

    if (!how.styles.has_any(number_style::left | number_style::zero_pad))
        repeat(out, ' ', exchange(padding, 0));
    out.put(sign);
    out.put(prefix);
    if (!how.styles.has(number_style::left))
        repeat(out, '0', exchange(padding, 0));
    repeat(out, '0', zeros);
    while (count > 0)
        out.put(digits[--count]);
    repeat(out, ' ', padding);
}

u64 fetch_number(va_list& arguments, const conversion& how)
{
    if (how.qualifier == 'L')
        return va_arg(arguments, u64);
    u32 word = va_arg(arguments, u32);
    // format_number() judges the sign on 64 bits, so a signed word has to be widened first:
    // 0xffffffff becomes -1 for %d, but stays 4294967295 for %u and %Zd.
    bool extend_sign = how.styles.has(number_style::is_signed) && how.qualifier != 'Z';
    if (how.qualifier == 'h')
        return extend_sign ? s64{static_cast<s16>(word)} : static_cast<u16>(word);
    return extend_sign ? s64{static_cast<s32>(word)} : word;
}

void convert(text_writer& out, char letter, conversion how, va_list& arguments)
{
    switch (letter) {
    case 'c': {
        char c = va_arg(arguments, int);
        return format_text(out, &c, 1, how);
    }
    case 's': {
        const char* text = va_arg(arguments, const char*);
        if (!text)
            text = "<NULL>";
        // A precision of not_given turns into the largest size_t here, so the whole text counts. A
        // text cut by its precision needs no terminator.
        return format_text(out, text, strnlen(text, how.precision), how);
    }
    case 'p':
        if (how.width == not_given) {
            how.width = 2 * sizeof(void*);
            how.styles |= number_style::zero_pad;
        }
        return format_number(out, reinterpret_cast<uintptr_t>(va_arg(arguments, void*)), 16, how);
    case 'n':
        *va_arg(arguments, int*) = out.length();
        return;
    case 'd':
    case 'i':
        how.styles |= number_style::is_signed;
        [[fallthrough]];
    case 'u':
        return format_number(out, fetch_number(arguments, how), 10, how);
    case 'o':
        return format_number(out, fetch_number(arguments, how), 8, how);
    case 'X':
        how.styles |= number_style::upper_case;
        [[fallthrough]];
    case 'x':
        return format_number(out, fetch_number(arguments, how), 16, how);
    default:
        // "%%" gives one '%', an unknown letter follows its '%' unchanged, and a format that ends
        // here gives the '%' alone.
        out.put('%');
        if (letter && letter != '%')
            out.put(letter);
    }
}

} // namespace

// The buffer's size is not known here: the caller provides room for up to 64 digits, sign, prefix,
// padding and terminator. The result is the end of the text, or null for a base outside 2 to 36.
char* format_number(char* buffer, u64 value, unsigned base, int width, int precision,
                    flags<number_style> styles)
{
    if (base < 2 || base > largest_base)
        return nullptr;
    text_writer out(buffer, max_of<int>);
    format_number(out, value, base, {.styles = styles, .width = width, .precision = precision});
    return buffer + out.length();
}

void text_writer::put(char c)
{
    if (room() == 0)
        return;
    buffer_[length_++] = c;
    buffer_[length_] = '\0';
}

void text_writer::put(const char* text, size_t length)
{
    length = min(length, room());
    memcpy(buffer_ + length_, text, length);
    length_ += length;
    buffer_[length_] = '\0';
}

void text_writer::put(const char* text)
{
    put(text, strlen(text));
}

void text_writer::pad_to(size_t length, char c)
{
    // Once the buffer is full, put() no longer moves length_, so a target beyond room_ would never
    // be reached.
    while (length_ < min(length, room_))
        put(c);
}

void text_writer::truncate(size_t length)
{
    length_ = min(length_, length);
    buffer_[length_] = '\0';
}

void text_writer::vprint(const char* format, va_list arguments)
{
    va_list rest;
    // The helpers advance the list they are given; the copy leaves the caller's where it was.
    __builtin_va_copy(rest, arguments);
    while (char c = *format++) {
        if (c != '%') {
            put(c);
            continue;
        }
        conversion how = read_conversion(format, rest);
        convert(*this, *format, how, rest);
        // In a format that ends within a conversion, another step would pass the terminator.
        if (*format)
            format++;
    }
    va_end(rest);
}

void text_writer::print(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vprint(format, arguments);
    va_end(arguments);
}

// Gives the number of characters stored, not the number that a larger buffer would have taken.
// Size 0 gives 0 and leaves the buffer alone.
int vsnprintf(char* buffer, size_t size, const char* format, va_list arguments)
{
    if (size == 0)
        return 0;
    text_writer out(buffer, size);
    out.vprint(format, arguments);
    return out.length();
}

int snprintf(char* buffer, size_t size, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(buffer, size, format, arguments);
    va_end(arguments);
    return length;
}

int vsprintf(char* buffer, const char* format, va_list arguments)
{
    return vsnprintf(buffer, max_of<int>, format, arguments);
}

int sprintf(char* buffer, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int length = vsprintf(buffer, format, arguments);
    va_end(arguments);
    return length;
}
