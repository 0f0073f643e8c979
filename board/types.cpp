/*
 * Formats printf-style into a string in two passes, one to measure and one to write.
 */
#include <board/types.h>

#include <cstdarg>
#include <cstdio>

namespace board {

std::string format(const char* pattern, ...)
{
    va_list arguments;
    va_start(arguments, pattern);
    std::string text(std::vsnprintf(nullptr, 0, pattern, arguments), '\0');
    va_end(arguments);
    // The first pass used the list up, so it must be started again.
    va_start(arguments, pattern);
    std::vsnprintf(text.data(), text.size() + 1, pattern, arguments);
    va_end(arguments);
    return text;
}

} // namespace board
