// Strings and the numbers in them. The bulk routines (memset, memcpy, memmove) are assembly, in arch/.

#include <kavro/lib/ctype.h>
#include <kavro/lib/math.h>
#include <kavro/lib/string.h>

// Compares, searches, copies and splits null-terminated strings, and reads numbers from them.
// Copies measure the text first and leave the moving to memcpy(); the set and token functions rest
// on strchr(). strtok() keeps its place in this one shared pointer, so two walks at once would
// disturb each other, while next_token() keeps it with the caller.
constinit char* ___strtok = nullptr;

int memcmp(const void* a, const void* b, size_t count)
{
    auto* left = static_cast<const u8*>(a);
    auto* right = static_cast<const u8*>(b);
    for (const u8* end = left + count; left != end; left++, right++) {
        if (*left != *right)
            return *left - *right;
    }
    return 0;
}

const void* memchr(const void* bytes, int byte, size_t count)
{
    for (auto* at = static_cast<const u8*>(bytes); count > 0; at++, count--) {
        if (*at == static_cast<u8>(byte))
            return at;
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
    return strncmp(a, b, max_of<size_t>);
}

int strncmp(const char* a, const char* b, size_t limit)
{
    for (; limit > 0; limit--) {
        // Bytes compare unsigned, so 0x80 sorts above 0x7f whatever the sign of char.
        u8 left = *a++, right = *b++;
        if (left != right || !left)
            return left - right;
    }
    return 0;
}

int strnicmp(const char* a, const char* b, size_t limit)
{
    for (; limit > 0; limit--) {
        u8 left = *a++, right = *b++;
        if (!left || !right)
            return left - right;
        if (int difference = tolower(left) - tolower(right))
            return difference;
    }
    return 0;
}

char* strcpy(char* to, const char* from)
{
    return static_cast<char*>(memcpy(to, from, strlen(from) + 1));
}

// Zeros fill what the text leaves of `size`. A text of `size` or more characters gets no
// terminator, as with "abcd" and size 4.
char* strncpy(char* to, const char* from, size_t size)
{
    size_t length = strnlen(from, size);
    memcpy(to, from, length);
    memset(to + length, 0, size - length);
    return to;
}

void copy_string(char* to, const char* from, size_t size)
{
    // The size must be at least 1, since 0 would wrap to the largest limit.
    size_t length = strnlen(from, size - 1);
    memcpy(to, from, length);
    to[length] = '\0';
}

char* strcat(char* to, const char* from)
{
    strcpy(to + strlen(to), from);
    return to;
}

char* strncat(char* to, const char* from, size_t limit)
{
    // With limit 3, "hello" gives size 4: three characters and the terminator. So `to` needs room
    // for limit + 1 bytes behind its text.
    copy_string(to + strlen(to), from, strnlen(from, limit) + 1);
    return to;
}

char* strchr(const char* text, int byte)
{
    // Testing for the byte before testing for the end lets a search for 0 find the terminator.
    for (; *text != static_cast<char>(byte); text++) {
        if (!*text)
            return nullptr;
    }
    return const_cast<char*>(text);
}

char* strrchr(const char* text, int byte)
{
    for (size_t at = strlen(text) + 1; at-- > 0;) {
        if (text[at] == static_cast<char>(byte))
            return const_cast<char*>(text + at);
    }
    return nullptr;
}

char* strpbrk(const char* text, const char* set)
{
    for (; *text; text++) {
        if (strchr(set, *text))
            return const_cast<char*>(text);
    }
    return nullptr;
}

size_t strspn(const char* text, const char* accept)
{
    size_t length = 0;
    // The end has to be tested first: strchr() would find the terminator in `accept`, and the
    // count would run on past the text.
    while (text[length] && strchr(accept, text[length]))
        length++;
    return length;
}

char* after_prefix(const char* text, const char* prefix)
{
    size_t length = strlen(prefix);
    return strncmp(text, prefix, length) == 0 ? const_cast<char*>(text + length) : nullptr;
}

char* strstr(const char* haystack, const char* needle)
{
    for (; !after_prefix(haystack, needle); haystack++) {
        if (!*haystack)
            return nullptr;
    }
    return const_cast<char*>(haystack);
}

char* next_token(char*& rest, const char* delimiters)
{
    if (!rest)
        return nullptr;
    // From " a,b" with delimiters " ," this skips the space, cuts at the comma, returns "a" and
    // leaves `rest` at "b". The last token leaves `rest` null, which ends the next call; if only
    // delimiters remain, the token is empty and the result null.
    char* token = rest + strspn(rest, delimiters);
    rest = strpbrk(token, delimiters);
    if (rest)
        *rest++ = '\0';
    return *token ? token : nullptr;
}

char* strtok(char* text, const char* delimiters)
{
    if (text)
        ___strtok = text;
    return next_token(___strtok, delimiters);
}

unsigned long simple_strtoul(const char* text, char** end, unsigned base)
{
    // Base 0 takes the base from the text: "0x1F" is 31, "010" is 8, "10" is 10. Without a hex
    // digit behind it, "0x" reads as the octal 0 and stops at the 'x'.
    if (base == 0 && text[0] == '0' && text[1] == 'x' && isxdigit(text[2])) {
        base = 16;
        text += 2;
    } else if (base == 0) {
        base = text[0] == '0' ? 8 : 10;
    }

    unsigned long value = 0;
    for (; isxdigit(*text) && hex_digit_value(*text) < base; text++)
        value = value * base + hex_digit_value(*text);
    if (end)
        *end = const_cast<char*>(text);
    return value;
}

long simple_strtoul_signed(const char* text, char** end, unsigned base)
{
    return *text == '-' ? -simple_strtoul(text + 1, end, base) : simple_strtoul(text, end, base);
}

// Moves the cursor past the digits. Without any, it gives 0 and the cursor stays.
int read_decimal(const char*& cursor)
{
    return simple_strtoul(cursor, const_cast<char**>(&cursor), 10);
}
