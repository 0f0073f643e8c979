// Source positions for backtraces, from the toolchain's symboliser.
#pragma once

#include <board/host/files.h>

namespace board {

// "  file:line", followed by those of the calls that were inlined on the way; empty if nothing is known.
std::string source_lines(const fs::path& image, u32 address);

} // namespace board
