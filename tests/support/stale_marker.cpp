#include "stale_marker.h"

#include <fstream>
#include <stdexcept>

namespace harness {

namespace {

constexpr u32 ext2_magic_at = 1024 + 56;
constexpr u16 ext2_magic = 0xef53;
constexpr u32 direct_blocks = 12;

std::string marker_bytes(u64 length)
{
    std::string bytes;
    bytes.reserve(length + stale_marker.size());
    while (bytes.size() < length)
        bytes += stale_marker;
    bytes.resize(length);
    return bytes;
}

bool is_ext2(const fs::path& image)
{
    std::ifstream in(image, std::ios::binary);
    in.seekg(ext2_magic_at);
    unsigned char magic[2] = {};
    in.read(reinterpret_cast<char*>(magic), 2);
    return (magic[0] | magic[1] << 8) == ext2_magic;
}

// A number that dumpe2fs prints after "NAME:" in the super block's summary.
u64 summary_number(const std::string& summary, const std::string& name)
{
    size_t at = summary.find("\n" + name + ":");
    if (at == std::string::npos)
        throw std::runtime_error("dumpe2fs printed no " + name);
    return std::stoull(summary.substr(at + name.size() + 2));
}

// Files of the direct blocks alone, so that no pointer block takes a block that the marker should fill,
// unless there are too few inodes for that. debugfs keeps what it wrote of the file that found the volume
// full, and the names beyond it fail alike.
void fill_ext2(const fs::path& image, const fs::path& scratch)
{
    std::string summary = "\n" + tool_output({"dumpe2fs", "-h", image});
    u64 block_size = summary_number(summary, "Block size");
    u64 free_blocks = summary_number(summary, "Free blocks");
    u64 free_inodes = summary_number(summary, "Free inodes");
    u64 file_blocks = direct_blocks;
    if (free_blocks / file_blocks + 2 > free_inodes)
        file_blocks += block_size / 4;
    u64 files = free_blocks / file_blocks + 2;
    fs::path source = scratch / "marker";
    write_file(source, marker_bytes(file_blocks * block_size));
    std::string writes, removals;
    for (u64 file = 0; file < files; file++) {
        writes += format("write %s stale-%llu\n", source.c_str(), static_cast<unsigned long long>(file));
        removals += format("rm stale-%llu\n", static_cast<unsigned long long>(file));
    }
    run_tool({"debugfs", "-w", "-f", "-", image}, writes);
    run_tool({"debugfs", "-w", "-f", "-", image}, removals);
    if (summary_number("\n" + tool_output({"dumpe2fs", "-h", image}), "Free inodes") != free_inodes)
        throw std::runtime_error("the marker's files did not all go");
}

// One file as large as the free space, so that the root's few entries suffice.
void fill_fat(const fs::path& image, const fs::path& scratch)
{
    std::string listing = tool_output({"mdir", "-i", image, "::/"});
    size_t end = listing.find("bytes free");
    size_t start = listing.rfind('\n', end);
    if (end == std::string::npos || start == std::string::npos)
        throw std::runtime_error("mdir told no free space:\n" + listing);
    std::string digits;
    for (char c : listing.substr(start, end - start))
        if (c >= '0' && c <= '9')
            digits += c;
    fs::path source = scratch / "marker";
    write_file(source, marker_bytes(std::stoull(digits)));
    tool_output({"mcopy", "-i", image, source, "::/stale"});
    tool_output({"mdel", "-i", image, "::/stale"});
}

} // namespace

void fill_free_space_with_marker(const fs::path& image)
{
    temporary_folder scratch;
    if (is_ext2(image))
        fill_ext2(image, scratch.path());
    else
        fill_fat(image, scratch.path());
}

std::vector<std::string> holders_of_marker(const fs::path& tree)
{
    std::vector<std::string> holders;
    if (!fs::exists(tree))
        return holders;
    for (const auto& found : fs::recursive_directory_iterator(tree)) {
        std::string bytes;
        if (found.is_symlink())
            bytes = fs::read_symlink(found.path()).string();
        else if (found.is_regular_file())
            bytes = read_file(found.path());
        if (bytes.find(stale_marker) != std::string::npos)
            holders.push_back(fs::relative(found.path(), tree).string());
    }
    return holders;
}

} // namespace harness
