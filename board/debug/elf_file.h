// A little-endian 32-bit MIPS executable: what to load, where to start, and its symbols.
#pragma once

#include <board/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace board {

class elf_file : pinned {
public:
    struct segment {
        u32 address;
        u32 size; // in memory
        std::span<const u8> bytes;
    };

    struct symbol {
        std::string_view name;
        u32 address;
        u32 size;
        bool is_code;

        std::string readable_name() const; // demangled, without the parameters
    };

    // Throws, with a line fit for the user, if the file cannot be read or is damaged.
    explicit elf_file(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return path_; }
    u32 entry() const { return entry_; }
    const std::vector<segment>& segments() const { return segments_; }

    // By the name in the source, without namespaces or parameters.
    const symbol* find(std::string_view name) const;
    const symbol* function_at(u32 address) const;

    // "name+0x1c", or the bare number.
    std::string describe(u32 address) const;

private:
    std::span<const u8> slice(u64 offset, u64 size) const;
    template <typename Record>
    Record record_at(u64 offset) const;
    void read_symbols(u32 section_table, u32 section_count);

    std::filesystem::path path_;
    std::string contents_;
    u32 entry_;
    std::vector<segment> segments_;
    std::vector<symbol> symbols_; // by address
    std::unordered_map<std::string_view, const symbol*> by_name_;
};

} // namespace board
