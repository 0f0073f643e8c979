// Formatting into a sink: a buffer of the caller's, or a chunk that is written out whenever it fills.
#include "format.h"
#include "calls.h"
#include "string.h"

namespace {

// Collects the output of format. `used` stays within `size`, while `total` also counts bytes that
// were dropped, which is how vsnprintf can report the full length.
struct sink {
    char* buffer;
    size_t size;  // of the buffer
    size_t used;  // in the buffer
    size_t total; // every byte produced
    int fd;       // -1: a caller's buffer, whose overflow is dropped
    bool failed;

    // Does nothing for a caller's buffer, so that one stays full and put drops the rest. After a
    // failed write the chunk is still emptied: formatting runs on, and `failed` keeps the error
    // for the end.
    void flush()
    {
        if (fd >= 0 && used) {
            if (write_all(fd, buffer, used) < 0)
                failed = true;
            used = 0;
        }
    }

    void put(char c)
    {
        total++;
        // A full chunk leaves only when another byte arrives, so the last piece stays behind until
        // format_to flushes it.
        if (used == size)
            flush();
        if (used < size)
            buffer[used++] = c;
    }

    void put(const char* text, size_t length)
    {
        while (length--)
            put(*text++);
    }

    void pad(char c, int count)
    {
        while (count-- > 0)
            put(c);
    }
};

// What one conversion asks for, started afresh at each '%'. A precision of -1 means none was
// given, which differs from 0.
struct spec {
    bool left = false, zero = false, plus = false, space = false, alternate = false;
    int width = 0;
    int precision = -1;
    int size = 0; // -2 hh, -1 h, 0 int, 1 long, 2 long long
};

// Lays out spaces, prefix, zeros and digits in that order. "%8.3d" of 42 has one zero and a body
// of 3, so five spaces come before "042".
void put_field(sink& out, const spec& how, const char* prefix, const char* digits, size_t length)
{
    size_t prefix_length = strlen(prefix);
    int zeros = how.precision > static_cast<int>(length) ? how.precision - static_cast<int>(length) : 0;
    int body = static_cast<int>(prefix_length + zeros + length);
    int fill = how.width > body ? how.width - body : 0;
    // The zero flag turns the fill into zeros after the sign: "%05d" of -42 gives "-0042". A left
    // flag or a precision switches it off.
    if (how.zero && !how.left && how.precision < 0) {
        zeros += fill;
        fill = 0;
    }
    if (!how.left)
        out.pad(' ', fill);
    out.put(prefix, prefix_length);
    out.pad('0', zeros);
    out.put(digits, length);
    if (how.left)
        out.pad(' ', fill);
}

void put_number(sink& out, const spec& how, unsigned long long value, bool negative, unsigned base,
                bool upper)
{
    // Filled from the end, as the lowest digit comes first. The longest case, 64 bits in octal,
    // takes 22 digits.
    char digits[24];
    size_t length = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (unsigned long long rest = value; rest; rest /= base)
        digits[sizeof digits - ++length] = set[rest % base];
    // Zero leaves the loop without a digit. It gets its "0" here, unless a precision of 0 asks for
    // no digits at all.
    if (length == 0 && how.precision != 0)
        digits[sizeof digits - ++length] = '0';

    const char* prefix = negative ? "-" : how.plus ? "+" : how.space ? " " : "";
    if (how.alternate && value) {
        if (base == 16)
            prefix = upper ? "0X" : "0x";
        else if (base == 8)
            prefix = "0";
    }
    put_field(out, how, prefix, digits + sizeof digits - length, length);
}

// Arguments narrower than int arrive widened to int, so they are read whole and then cut: 300 with
// hh gives 44. A long is read as an int, which relies on both having the same width here.
unsigned long long take_unsigned(va_list& arguments, int size)
{
    if (size >= 2)
        return va_arg(arguments, unsigned long long);
    unsigned value = va_arg(arguments, unsigned);
    return size == -2 ? static_cast<u8>(value) : size == -1 ? static_cast<u16>(value) : value;
}

// The cut keeps the sign of the narrow type: 200 with hhd gives -56.
long long take_signed(va_list& arguments, int size)
{
    if (size >= 2)
        return va_arg(arguments, long long);
    int value = va_arg(arguments, int);
    return size == -2 ? static_cast<s8>(value) : size == -1 ? static_cast<s16>(value) : value;
}

void format(sink& out, const char* text, va_list arguments)
{
    for (; *text; text++) {
        if (*text != '%') {
            out.put(*text);
            continue;
        }
        spec how;
        // Looks one character ahead, so `text` still stands before the first character that is no
        // flag; the step after the loop moves onto it.
        for (;; text++) {
            char flag = text[1];
            if (flag == '-')
                how.left = true;
            else if (flag == '0')
                how.zero = true;
            else if (flag == '+')
                how.plus = true;
            else if (flag == ' ')
                how.space = true;
            else if (flag == '#')
                how.alternate = true;
            else
                break;
        }
        text++;
        if (*text == '*') {
            how.width = va_arg(arguments, int);
            // A negative width from '*' means the left flag and the positive width.
            if (how.width < 0) {
                how.left = true;
                how.width = -how.width;
            }
            text++;
        } else {
            while (is_digit(*text))
                how.width = how.width * 10 + *text++ - '0';
        }
        if (*text == '.') {
            text++;
            how.precision = 0;
            if (*text == '*') {
                // A negative value counts as no precision, as the later tests treat anything below
                // 0 that way.
                how.precision = va_arg(arguments, int);
                text++;
            } else {
                while (is_digit(*text))
                    how.precision = how.precision * 10 + *text++ - '0';
            }
        }
        for (;; text++) {
            if (*text == 'h')
                how.size--;
            else if (*text == 'l')
                how.size++;
            else if (*text != 'z')
                break;
        }

        switch (*text) {
        case 'd':
        case 'i': {
            long long value = take_signed(arguments, how.size);
            // Negated as unsigned, so the lowest long long gets its right magnitude.
            unsigned long long magnitude = value < 0 ? -static_cast<unsigned long long>(value) : value;
            put_number(out, how, magnitude, value < 0, 10, false);
            break;
        }
        case 'u':
            put_number(out, how, take_unsigned(arguments, how.size), false, 10, false);
            break;
        case 'x':
        case 'X':
            put_number(out, how, take_unsigned(arguments, how.size), false, 16, *text == 'X');
            break;
        case 'o':
            put_number(out, how, take_unsigned(arguments, how.size), false, 8, false);
            break;
        case 'p':
            // Gives the "0x" prefix; a null pointer prints as plain "0".
            how.alternate = true;
            put_number(out, how, reinterpret_cast<uintptr_t>(va_arg(arguments, void*)), false, 16, false);
            break;
        case 'c': {
            char c = static_cast<char>(va_arg(arguments, int));
            how.precision = -1;
            put_field(out, how, "", &c, 1);
            break;
        }
        case 's': {
            const char* string = va_arg(arguments, const char*);
            if (!string)
                string = "(null)";
            // With a precision, the string needs no ending zero within that many bytes.
            size_t length = how.precision >= 0 ? strnlen(string, how.precision) : strlen(string);
            // Already used as a limit. Left in place, "%.5s" of "ab" would be filled up to
            // "000ab".
            how.precision = -1;
            how.zero = false;
            put_field(out, how, "", string, length);
            break;
        }
        case '%':
            out.put('%');
            break;
        case 0:
            // A '%' at the very end prints nothing; returning here keeps the loop from stepping
            // past the ending zero.
            return;
        default:
            // An unknown conversion is shown without its flags and width: "%5k" prints "%k".
            out.put('%');
            out.put(*text);
            break;
        }
    }
}

int standard_output_error; // the first error of printf or puts, 0 while there was none

int note_output(int result)
{
    // Only the first error is kept, for finish_output. A write that returned 0 may have left errno
    // at 0, so EIO stands in.
    if (result < 0 && !standard_output_error)
        standard_output_error = errno ? errno : EIO;
    return result;
}

int format_to(int fd, const char* text, va_list arguments)
{
    char chunk[256];
    sink out{chunk, sizeof chunk, 0, 0, fd, false};
    format(out, text, arguments);
    // Must come before `failed` is read, since a short text is written only here.
    out.flush();
    return out.failed ? -1 : static_cast<int>(out.total);
}

} // namespace

extern "C" {

int vsnprintf(char* buffer, size_t size, const char* text, va_list arguments)
{
    // One byte is held back for the ending zero: "abcdef" with a size of 4 stores "abc" and
    // returns 6. A size of 0 stores nothing.
    sink out{buffer, size ? size - 1 : 0, 0, 0, -1, false};
    format(out, text, arguments);
    if (size)
        buffer[out.used] = 0;
    return static_cast<int>(out.total);
}

int snprintf(char* buffer, size_t size, const char* text, ...)
{
    va_list arguments;
    va_start(arguments, text);
    int length = vsnprintf(buffer, size, text, arguments);
    va_end(arguments);
    return length;
}

int dprintf(int fd, const char* text, ...)
{
    va_list arguments;
    va_start(arguments, text);
    int length = format_to(fd, text, arguments);
    va_end(arguments);
    return length;
}

int printf(const char* text, ...)
{
    va_list arguments;
    va_start(arguments, text);
    int length = note_output(format_to(1, text, arguments));
    va_end(arguments);
    return length;
}

int eprintf(const char* text, ...)
{
    va_list arguments;
    va_start(arguments, text);
    // Not passed to note_output: a failure on standard error does not change a tool's status.
    int length = format_to(2, text, arguments);
    va_end(arguments);
    return length;
}

int write_all(int fd, const void* bytes, size_t count)
{
    auto* at = static_cast<const char*>(bytes);
    while (count) {
        ssize_t written = write(fd, at, count);
        if (written < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as failure, or the loop could go on without end.
        if (written <= 0)
            return -1;
        at += written;
        count -= written;
    }
    return 0;
}

int puts(const char* text)
{
    size_t length = strlen(text);
    char chunk[256];
    // Up to 255 bytes go out together with the newline in one write; longer text takes a second
    // write for it.
    if (length < sizeof chunk) {
        memcpy(chunk, text, length);
        chunk[length] = '\n';
        return note_output(write_all(1, chunk, length + 1));
    }
    return note_output(write_all(1, text, length) < 0 ? -1 : write_all(1, "\n", 1));
}
}

int fail(const char* name, const char* what)
{
    // errno is put into words before eprintf runs, so its own write cannot change the message.
    eprintf("%s: %s: %s\n", name, what, strerror(errno));
    return 1;
}

void clear_output_error()
{
    standard_output_error = 0;
}

int finish_output(const char* name, int status)
{
    if (!standard_output_error)
        return status;
    eprintf("%s: standard output: %s\n", name, strerror(standard_output_error));
    return 1;
}
