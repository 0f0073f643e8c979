/*
 * Reads a whole ELF file into memory, checks it, and builds tables of segments and symbols that
 * answer lookups by name and by address. Segment bytes and symbol names are views into that one
 * buffer, and the name table points into the symbol vector, so neither may change once the
 * constructor is done. File records are fetched through one bounds check, which throws when the
 * file is too short. The constructor collects the symbols, sorts them, and only then indexes them
 * by name.
 */
#include <board/debug/elf_file.h>
#include <board/host/files.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cxxabi.h>
#include <memory>

namespace board {
namespace {

// This and the next three structs mirror the records in the file byte for byte and are filled by a
// plain copy, so field order and widths must not change.
struct file_header {
    char identity[16];
    u16 type, machine;
    u32 version, entry, segment_table, section_table, flags;
    u16 size, segment_entry_size, segment_count, section_entry_size, section_count, name_section;
};

struct segment_header {
    u32 type, offset, address, physical, file_size, memory_size, flags, alignment;
};

struct section_header {
    u32 name, type, flags, address, offset, size, link, info, alignment, entry_size;
};

struct symbol_record {
    u32 name, value, size;
    u8 info, other;
    u16 section;
};

constexpr std::string_view little_endian_32 = "\177ELF\1\1";
constexpr u16 mips = 8;
constexpr u32 loadable = 1;
constexpr u32 symbol_table = 2;
constexpr u32 executable_section = 4;
constexpr u8 last_plain_symbol_type = 2; // no type, object, function
constexpr u16 undefined_section = 0;

constexpr u8 symbol_type(u8 info)
{
    return info & 0xf;
}

// The last identifier of a mangled name's leading run of them: `panic` of _Z5panicPKcz.
std::string_view plain_name(std::string_view name)
{
    if (!name.starts_with("_Z"))
        return name;
    std::string_view rest = name.substr(2);
    bool nested = rest.starts_with('N');
    // For _ZN5board5panicEv the first pass takes `board`, the second `panic`, and the third finds
    // no length at `Ev` and stops, leaving `panic`.
    do {
        rest.remove_prefix(std::min(rest.find_first_not_of("NLK"), rest.size()));
        size_t length = 0;
        rest.remove_prefix(std::from_chars(rest.begin(), rest.end(), length).ptr - rest.begin());
        // `from_chars` leaves the length at 0 when there are no digits. A name that starts with no
        // identifier, such as an operator's, thus stays mangled.
        if (length == 0 || length > rest.size())
            break;
        name = rest.substr(0, length);
        rest.remove_prefix(length);
    } while (nested);
    return name;
}

} // namespace

std::string elf_file::symbol::readable_name() const
{
    // The demangler returns memory from malloc, hence `free`, or null for a name it cannot read,
    // which is then shown as it stands.
    std::unique_ptr<char, decltype(&std::free)> demangled(
        name.starts_with("_Z") ? abi::__cxa_demangle(std::string(name).c_str(), nullptr, nullptr, nullptr)
                               : nullptr,
        std::free);
    std::string text(demangled ? demangled.get() : name);
    constexpr std::string_view unnamed = "(anonymous namespace)::";
    // These must go before the cut at the first parenthesis, or the cut would fall inside them.
    for (size_t at; (at = text.find(unnamed)) != text.npos;)
        text.erase(at, unnamed.size());
    return text.substr(0, text.find('('));
}

std::span<const u8> elf_file::slice(u64 offset, u64 size) const
{
    // The sum is done in 64 bits, so offsets and sizes from 32-bit fields cannot wrap round.
    if (offset + size > contents_.size())
        throw std::runtime_error(format("%s is not a sound ELF file: it is cut short", path_.c_str()));
    return {reinterpret_cast<const u8*>(contents_.data()) + offset, size};
}

template <typename Record>
Record elf_file::record_at(u64 offset) const
{
    Record record;
    // Copied because a record may lie at an offset that is not aligned for its type.
    std::memcpy(&record, slice(offset, sizeof record).data(), sizeof record);
    return record;
}

elf_file::elf_file(const std::filesystem::path& path) : path_(path), contents_(read_file(path))
{
    if (!contents_.starts_with(little_endian_32) || record_at<file_header>(0).machine != mips)
        throw std::runtime_error(format("%s is not a little-endian 32-bit MIPS ELF file", path.c_str()));
    auto header = record_at<file_header>(0);
    entry_ = header.entry;
    for (u64 i = 0; i < header.segment_count; i++) {
        auto part = record_at<segment_header>(header.segment_table + i * sizeof(segment_header));
        if (part.type == loadable)
            segments_.push_back({part.address, std::max(part.memory_size, part.file_size),
                                 slice(part.offset, part.file_size)});
    }
    if (segments_.empty())
        throw std::runtime_error(format("%s is not a program: it has nothing to load", path.c_str()));

    read_symbols(header.section_table, header.section_count);
    // Size breaks ties, so that of several symbols at one address `function_at` meets the largest,
    // not an empty label.
    std::ranges::sort(symbols_, {}, [](const symbol& s) { return std::pair(s.address, s.size); });
    // Must come after the sort, which moves the symbols these pointers refer to.
    for (const symbol& each : symbols_)
        by_name_[each.name] = &each;
    // `emplace` never replaces, so a shortened name cannot hide a symbol that really has that
    // name. Among overloads the lowest address wins.
    for (const symbol& each : symbols_)
        by_name_.emplace(plain_name(each.name), &each);
}

void elf_file::read_symbols(u32 section_table, u32 section_count)
{
    auto section = [&](u64 index) {
        return record_at<section_header>(section_table + index * sizeof(section_header));
    };
    for (u32 index = 0; index < section_count; index++) {
        section_header table = section(index);
        if (table.type != symbol_table)
            continue;
        section_header names = section(table.link);
        for (u64 at = 0; at < table.size; at += sizeof(symbol_record)) {
            auto entry = record_at<symbol_record>(table.offset + at);
            // Only the first byte is checked; a name without an end stops at the terminator that
            // `std::string` keeps after the contents.
            std::string_view name =
                reinterpret_cast<const char*>(slice(u64(names.offset) + entry.name, 1).data());
            if (name.empty() || name.starts_with('$') || entry.section == undefined_section ||
                symbol_type(entry.info) > last_plain_symbol_type)
                continue;
            // Special section numbers, such as that of absolute symbols, lie beyond the table and
            // count as not code.
            bool is_code =
                entry.section < section_count && (section(entry.section).flags & executable_section);
            symbols_.push_back({name, entry.value, entry.size, is_code});
        }
    }
}

const elf_file::symbol* elf_file::find(std::string_view name) const
{
    auto found = by_name_.find(name);
    return found == by_name_.end() ? nullptr : found->second;
}

const elf_file::symbol* elf_file::function_at(u32 address) const
{
    // Finds the first symbol above the address, so the one before it is the nearest at or below.
    auto after = std::ranges::upper_bound(symbols_, address, {}, &symbol::address);
    if (after == symbols_.begin())
        return nullptr;
    const symbol& nearest = after[-1];
    // A symbol of unknown size is taken to reach one page. With size 0x40 at 0x80001000,
    // 0x8000103f is inside and 0x80001040 is not.
    bool reaches = address - nearest.address < (nearest.size ? nearest.size : page_size);
    return nearest.is_code && reaches ? &nearest : nullptr;
}

std::string elf_file::describe(u32 address) const
{
    const symbol* function = function_at(address);
    if (!function)
        return format("0x%08x", address);
    return format("%s+0x%x", function->readable_name().c_str(), address - function->address);
}

} // namespace board
