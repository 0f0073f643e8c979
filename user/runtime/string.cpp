// Bytes, strings and numbers. The compiler calls the four memory routines for copies of its own.
#include "string.h"
#include "memory.h"

extern "C" {

void* memcpy(void* to, const void* from, size_t count)
{
    auto* out = static_cast<u8*>(to);
    auto* in = static_cast<const u8*>(from);
    // Both low address bits must be clear in both pointers for whole words to be used; otherwise
    // the byte loop does it all. It also finishes the last 0 to 3 bytes.
    if (((reinterpret_cast<uintptr_t>(out) | reinterpret_cast<uintptr_t>(in)) & 3) == 0) {
        for (; count >= 4; count -= 4, out += 4, in += 4)
            *reinterpret_cast<u32*>(out) = *reinterpret_cast<const u32*>(in);
    }
    while (count--)
        *out++ = *in++;
    return to;
}

void* memmove(void* to, const void* from, size_t count)
{
    auto* out = static_cast<u8*>(to);
    auto* in = static_cast<const u8*>(from);
    // Copying upwards is right when the target starts at or before the source, or past its end.
    // Overlapping blocks that memcpy takes by words lie at least 4 bytes apart, so each word is
    // read before it is overwritten.
    if (out <= in || out >= in + count)
        return memcpy(to, from, count);
    // The target overlaps the source's tail, so the copy runs from the last byte down.
    while (count--)
        out[count] = in[count];
    return to;
}

void* memset(void* to, int byte, size_t count)
{
    auto* out = static_cast<u8*>(to);
    if ((reinterpret_cast<uintptr_t>(out) & 3) == 0) {
        // Repeats the byte in all four places: 0x41 becomes 0x41414141.
        u32 word = static_cast<u8>(byte) * 0x01010101u;
        for (; count >= 4; count -= 4, out += 4)
            *reinterpret_cast<u32*>(out) = word;
    }
    while (count--)
        *out++ = static_cast<u8>(byte);
    return to;
}

int memcmp(const void* a, const void* b, size_t count)
{
    auto* left = static_cast<const u8*>(a);
    auto* right = static_cast<const u8*>(b);
    for (; count; count--, left++, right++) {
        if (*left != *right)
            return *left - *right;
    }
    return 0;
}

void* memchr(const void* bytes, int byte, size_t count)
{
    for (auto* at = static_cast<const u8*>(bytes); count; at++, count--) {
        if (*at == static_cast<u8>(byte))
            return const_cast<u8*>(at);
    }
    return nullptr;
}

size_t strlen(const char* text)
{
    const char* end = text;
    while (*end)
        end++;
    return end - text;
}

size_t strnlen(const char* text, size_t limit)
{
    size_t length = 0;
    while (length < limit && text[length])
        length++;
    return length;
}

int strcmp(const char* a, const char* b)
{
    for (;; a++, b++) {
        // Read as u8 so that bytes from 0x80 up sort after ASCII even where char is signed.
        u8 left = *a, right = *b;
        if (left != right || !left)
            return left - right;
    }
}

int strncmp(const char* a, const char* b, size_t limit)
{
    for (; limit; limit--, a++, b++) {
        u8 left = *a, right = *b;
        if (left != right || !left)
            return left - right;
    }
    return 0;
}

char* strcpy(char* to, const char* from)
{
    char* out = to;
    while ((*out++ = *from++))
        ;
    return to;
}

char* strncpy(char* to, const char* from, size_t limit)
{
    // No zero is written after the text when it fills the whole limit; a shorter one is padded
    // with zeros up to it.
    size_t length = strnlen(from, limit);
    memcpy(to, from, length);
    memset(to + length, 0, limit - length);
    return to;
}

size_t strlcpy(char* to, const char* from, size_t size)
{
    size_t length = strlen(from);
    if (size) {
        // With size 4, "abcdef" is cut to "abc" and 6 is returned, so a result of `size` or more
        // tells the caller of the cut.
        size_t copied = length < size - 1 ? length : size - 1;
        memcpy(to, from, copied);
        to[copied] = 0;
    }
    return length;
}

char* strcat(char* to, const char* from)
{
    strcpy(to + strlen(to), from);
    return to;
}

char* strchr(const char* text, int c)
{
    for (;; text++) {
        // Compared before the end is tested, so that looking for 0 finds the terminator.
        if (*text == static_cast<char>(c))
            return const_cast<char*>(text);
        if (!*text)
            return nullptr;
    }
}

char* strrchr(const char* text, int c)
{
    const char* found = nullptr;
    for (;; text++) {
        if (*text == static_cast<char>(c))
            found = text;
        if (!*text)
            return const_cast<char*>(found);
    }
}

char* strstr(const char* text, const char* part)
{
    size_t length = strlen(part);
    for (; *text; text++) {
        if (!strncmp(text, part, length))
            return const_cast<char*>(text);
    }
    // An empty part is found at once in any text; the loop never runs for an empty text, which
    // leaves that case to this line.
    return length ? nullptr : const_cast<char*>(text);
}

size_t strspn(const char* text, const char* accept)
{
    size_t length = 0;
    // The end is tested first because strchr finds the terminator of `accept` too, and the scan
    // would run past the text.
    while (text[length] && strchr(accept, text[length]))
        length++;
    return length;
}

size_t strcspn(const char* text, const char* reject)
{
    size_t length = 0;
    while (text[length] && !strchr(reject, text[length]))
        length++;
    return length;
}

char* strdup(const char* text)
{
    return strndup(text, strlen(text));
}

char* strndup(const char* text, size_t limit)
{
    size_t length = strnlen(text, limit);
    auto* copy = static_cast<char*>(malloc(length + 1));
    if (copy) {
        memcpy(copy, text, length);
        copy[length] = 0;
    }
    return copy;
}

unsigned long long strtoull(const char* text, char** end, int base)
{
    const char* at = text;
    while (is_space(*at))
        at++;
    bool negative = *at == '-';
    if (*at == '-' || *at == '+')
        at++;
    if ((base == 0 || base == 16) && at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) {
        at += 2;
        base = 16;
    } else if (base == 0) {
        // The leading 0 stays in place as a digit, so "0" alone still counts as a number. In base
        // 0, "017" gives 15 and "0x1f" gives 31.
        base = *at == '0' ? 8 : 10;
    }
    const char* digits = at;
    unsigned long long value = 0;
    for (;; at++) {
        int c = to_lower(*at);
        // Letters count from 10 to 35, and 99 is above any base up to 36, so any other character,
        // the terminator included, ends the number.
        int digit = is_digit(c) ? c - '0' : is_lower(c) ? c - 'a' + 10 : 99;
        if (digit >= base)
            break;
        value = value * base + digit;
    }
    if (end)
        *end = const_cast<char*>(at == digits ? text : at);
    // Negation wraps in the unsigned type: -5 becomes 2^64 - 5, which strtol's cast turns back
    // into -5.
    return negative ? -value : value;
}

unsigned long strtoul(const char* text, char** end, int base)
{
    return static_cast<unsigned long>(strtoull(text, end, base));
}

long strtol(const char* text, char** end, int base)
{
    return static_cast<long>(strtoull(text, end, base));
}
}

bool parse_number(const char* text, long& value)
{
    char* end;
    value = strtol(text, &end, 10);
    // `value` is written even when the answer is false: "12x" stores 12 and fails because `end`
    // stops at the x.
    return end != text && !*end;
}

const char* base_name(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}
