// Files and programs of the host. Failures throw, with a line fit for the user.
#pragma once

#include <board/types.h>

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace board {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view contents);

// A disk image in memory. What a drive writes is in the file at once, as it would be on the medium.
class mapped_file : pinned {
public:
    explicit mapped_file(const fs::path& path);
    ~mapped_file();

    std::span<u8> bytes() const { return bytes_; }

private:
    std::span<u8> bytes_;
};

// A fresh folder that goes, with all that is in it, when this does.
class temporary_folder : pinned {
public:
    temporary_folder();
    ~temporary_folder();

    const fs::path& path() const { return path_; }
    void keep() { kept_ = true; }

private:
    fs::path path_;
    bool kept_ = false;
};

struct tool_result {
    int status;
    std::string output;
    std::string errors;
};

// Runs a program to its end, without a shell. It is looked for on the path and in the system's sbin folders.
tool_result run_tool(const std::vector<std::string>& arguments, std::string_view input = {});

// The same for a program that has to succeed; gives its output.
std::string tool_output(const std::vector<std::string>& arguments, std::string_view input = {});

} // namespace board
