// Counts the instructions executed in each function. While one exists the processor runs the careful way.
#pragma once

#include <board/machine.h>

namespace board {

class profile : pinned {
public:
    profile(processor& cpu, const elf_file& image);
    ~profile() { cpu_.on_step = nullptr; }

    void clear() { counts_.clear(); }

    // The costliest functions, one a line. User mode counts as one function.
    std::string table(size_t most_lines = 30) const;

private:
    processor& cpu_;
    const elf_file& image_;
    std::unordered_map<u32, u64> counts_; // by address
};

} // namespace board
