/*
 * Runs the symboliser on one address and joins the positions it prints into one line; a failure of
 * the tool gives an empty text, not an exception.
 */
#include <board/host/source_lines.h>

#include <sstream>

namespace board {

std::string source_lines(const fs::path& image, u32 address)
{
    std::istringstream answer;
    try {
        answer.str(tool_output(
            {"llvm-addr2line-22", "--inlines", "--basenames", "-e", image, format("0x%x", address)}));
    } catch (const std::runtime_error&) {
        return {};
    }
    std::string text;
    // Only the part before the first blank is kept, or the whole line if it has none.
    for (std::string line; std::getline(answer, line);)
        if (!line.starts_with("??"))
            text += (text.empty() ? "  " : " < ") + line.substr(0, line.find(' '));
    return text;
}

} // namespace board
