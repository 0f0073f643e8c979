#include "stale_marker.h"

#include <fstream>
#include <regex>
#include <sstream>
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

// Every whole unit of `unit` bytes at the offsets given holds the marker, or the fill would leave free space
// that a sweep could not tell from a file's own bytes.
void expect_marker_in(const std::string& bytes, const std::vector<u64>& offsets, u64 unit, const char* what)
{
    std::string wanted = marker_bytes(unit);
    u64 unmarked = 0;
    for (u64 at : offsets)
        unmarked += bytes.compare(at, unit, wanted) != 0;
    if (unmarked > 0)
        throw std::runtime_error(format("%llu of %zu free %s do not hold the marker",
                                        static_cast<unsigned long long>(unmarked), offsets.size(), what));
}

// The free blocks, as dumpe2fs lists them for each group: "Free blocks: 9-20, 25".
std::vector<u64> free_ext2_blocks(const fs::path& image)
{
    std::vector<u64> blocks;
    std::istringstream listing(tool_output({"dumpe2fs", image}));
    static const std::regex range(R"((\d+)(?:-(\d+))?)");
    for (std::string line; std::getline(listing, line);) {
        size_t at = line.find("  Free blocks: ");
        if (at == std::string::npos)
            continue;
        std::string ranges = line.substr(at + 15);
        for (std::sregex_iterator each(ranges.begin(), ranges.end(), range), end; each != end; ++each) {
            u64 first = std::stoull((*each)[1]);
            u64 last = (*each)[2].matched ? std::stoull((*each)[2]) : first;
            for (u64 block = first; block <= last; block++)
                blocks.push_back(block);
        }
    }
    return blocks;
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
    summary = "\n" + tool_output({"dumpe2fs", "-h", image});
    if (summary_number(summary, "Free inodes") != free_inodes)
        throw std::runtime_error("the marker's files did not all go");
    // Pointer blocks, when files needed them, hold block numbers.
    if (file_blocks == direct_blocks) {
        std::vector<u64> offsets;
        for (u64 block : free_ext2_blocks(image))
            offsets.push_back(block * block_size);
        if (offsets.size() != summary_number(summary, "Free blocks"))
            throw std::runtime_error("dumpe2fs listed other free blocks than it counted");
        expect_marker_in(read_file(image), offsets, block_size, "blocks");
    }
}

// A little-endian number of the boot sector.
u32 boot_number(const std::string& bytes, u32 at, u32 width)
{
    u32 number = 0;
    for (u32 i = 0; i < width; i++)
        number |= u32(u8(bytes[at + i])) << 8 * i;
    return number;
}

// The byte offsets of the clusters that the first FAT calls free.
std::vector<u64> free_fat_clusters(const std::string& bytes, u64& cluster_bytes)
{
    u32 sector = boot_number(bytes, 11, 2), per_cluster = boot_number(bytes, 13, 1);
    u32 reserved = boot_number(bytes, 14, 2), fats = boot_number(bytes, 16, 1);
    u32 root_entries = boot_number(bytes, 17, 2);
    u32 sectors = boot_number(bytes, 19, 2) ? boot_number(bytes, 19, 2) : boot_number(bytes, 32, 4);
    u32 fat_sectors = boot_number(bytes, 22, 2) ? boot_number(bytes, 22, 2) : boot_number(bytes, 36, 4);
    u32 root_sectors = (root_entries * 32 + sector - 1) / sector;
    u32 data_start = reserved + fats * fat_sectors + root_sectors;
    u32 clusters = (sectors - data_start) / per_cluster;
    u32 width = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
    u64 fat = u64{reserved} * sector;
    cluster_bytes = u64{per_cluster} * sector;
    std::vector<u64> offsets;
    for (u32 cluster = 2; cluster < clusters + 2; cluster++) {
        u32 entry;
        if (width == 12) {
            u32 pair = boot_number(bytes, fat + cluster * 3 / 2, 2);
            entry = cluster & 1 ? pair >> 4 : pair & 0xfff;
        } else {
            entry = boot_number(bytes, fat + cluster * (width / 8), width / 8) & 0x0fffffff;
        }
        if (entry == 0)
            offsets.push_back((u64{data_start} + u64{cluster - 2} * per_cluster) * sector);
    }
    return offsets;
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
    std::string bytes = read_file(image);
    u64 cluster_bytes = 0;
    std::vector<u64> offsets = free_fat_clusters(bytes, cluster_bytes);
    expect_marker_in(bytes, offsets, cluster_bytes, "clusters");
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
