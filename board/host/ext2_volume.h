// The description of an ext2 volume, and the making of it with e2fsprogs. It needs no privilege, and the same
// description always gives the same bytes.
#pragma once

#include <board/host/files.h>

#include <map>
#include <optional>

namespace board {

class ext2_volume {
public:
    enum class type : u16 {
        fifo = 0010000,
        character = 0020000,
        directory = 0040000,
        block = 0060000,
        file = 0100000,
        link = 0120000
    };

    struct entry {
        type kind;
        u16 mode;
        u16 owner = 0;
        u16 group = 0;
        std::string contents; // of a file, or the target of a link
        fs::path source;      // a host file that gives the contents instead
        u8 major = 0;
        u8 minor = 0;
    };

    // Paths are absolute. Missing directories come into being; a later entry replaces an earlier one.
    entry& add_directory(const fs::path& path, u16 mode = 0755);
    entry& add_file(const fs::path& path, std::string contents, u16 mode = 0644);
    entry& add_program(const fs::path& path, const fs::path& source, u16 mode = 0755);
    entry& add_link(const fs::path& path, std::string target);
    entry& add_node(const fs::path& path, type kind, u8 major, u8 minor, u16 mode = 0666);
    void add_tree(const fs::path& host_folder);
    void remove(const fs::path& path) { entries_.erase(path); }

    void make(const fs::path& image) const;

    u32 kilobytes = 8 * KB;
    u32 block_size = 1024;
    std::vector<std::string> mke2fs_options;

private:
    entry& add(const fs::path& path, entry added);

    std::map<fs::path, entry> entries_; // parents sort before their children
};

// Whether the ext2 volume that fills an image says it was left clean, as a checker's quick mode trusts it:
// valid, and no errors seen. Nothing for an image that holds no ext2 volume.
std::optional<bool> ext2_left_clean(std::span<const u8> image);

// A root with the usual folders and a node for every device of the handheld, but no programs.
ext2_volume bare_root();

} // namespace board
