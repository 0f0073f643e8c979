// Scenarios whose root volume lies in the handheld's memory, on the disk of the test driver of that name,
// and is judged afterwards by the e2fsprogs tools.
#pragma once

#include <support/scenario.h>

class memory_root : public scenario {
protected:
    static constexpr u32 disk_offset = 8 * MB; // where the driver finds it, above the kernel's RAM

    // Makes the volume, changes it with the debugfs requests if there are any, boots the driver's image and
    // puts the volume in place before anything runs.
    void boot_with(const ext2_volume& volume, std::string_view options = {}, std::string_view changes = {})
    {
        volume.make(image_);
        if (!changes.empty())
            run_tool({"debugfs", "-w", "-f", "-", image_}, changes);
        std::string bytes = read_file(image_);
        command_line = "mem=8 rw";
        boot(driver_image("ext2", "memory_disk"), options);
        std::span<u8> ram = handheld().memory.ram();
        if (bytes.size() > ram.size() - disk_offset)
            throw std::runtime_error("the volume does not fit into memory");
        std::copy(bytes.begin(), bytes.end(), ram.begin() + disk_offset);
        size_ = bytes.size();
    }

    // The volume as the kernel has left it, written back to its file.
    const fs::path& disk()
    {
        std::span<u8> ram = handheld().memory.ram();
        write_file(image_, std::string_view(reinterpret_cast<const char*>(ram.data()) + disk_offset, size_));
        return image_;
    }

    // What e2fsck finds, with status 0 for a clean volume.
    tool_result check_volume() { return run_tool({"e2fsck", "-fn", disk()}); }

    std::string debugfs(const std::string& request)
    {
        return run_tool({"debugfs", "-R", request, disk()}).output;
    }

private:
    temporary_folder folder_;
    fs::path image_ = folder_.path() / "root.img";
    size_t size_ = 0;
};
