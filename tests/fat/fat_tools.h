// Scenarios on FAT volumes that mkfs.fat makes and mtools fills and reads: the guest program is the init
// of a small ext2 root and mounts the volume on /mnt, with the options it finds in /options.
#pragma once

#include <support/scenario.h>

#include <cstdlib>

class fat_scenario : public scenario {
protected:
    fat_scenario()
    {
        // The tools speak code page 437 and keep times in UTC, as the kernel does.
        write_file(tools_folder_.path() / "mtoolsrc", "DEFAULT_CODEPAGE=437\nMTOOLS_SKIP_CHECK=1\n");
        setenv("MTOOLSRC", (tools_folder_.path() / "mtoolsrc").c_str(), 1);
        setenv("TZ", "UTC", 1);
        setenv("LC_ALL", "C.UTF-8", 1);
    }

    // Little-endian numbers of a boot sector or an information sector, `width` bytes wide.
    static u32 le_at(const std::string& bytes, size_t at, int width)
    {
        u32 value = 0;
        for (int i = width - 1; i >= 0; i--)
            value = value << 8 | static_cast<u8>(bytes[at + static_cast<size_t>(i)]);
        return value;
    }

    static void set_le(std::string& bytes, size_t at, int width, u32 value)
    {
        for (int i = 0; i < width; i++)
            bytes[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
    }

    static u16 le16_at(const std::string& bytes, size_t at) { return static_cast<u16>(le_at(bytes, at, 2)); }

    static void set_le16(std::string& bytes, size_t at, u16 value) { set_le(bytes, at, 2, value); }

    // Where a volume keeps its FATs, its root and its clusters, in bytes, as its boot sector says.
    struct geometry {
        u32 fat_start;
        u32 fat_length;
        u32 fats;
        u32 root;
        u32 root_entries; // of a FAT32 root, those of its first cluster
        u32 data;         // cluster 2
        u32 cluster;
        u32 root_cluster; // FAT32 only
    };

    static geometry geometry_of(const std::string& bytes)
    {
        geometry g;
        u32 sector = le16_at(bytes, 0x0b);
        g.fat_start = le16_at(bytes, 0x0e) * sector;
        g.fats = static_cast<u8>(bytes[0x10]);
        u32 fixed_root = le16_at(bytes, 0x11);
        u32 fat16_length = le16_at(bytes, 0x16);
        g.fat_length = (fat16_length ? fat16_length : le_at(bytes, 0x24, 4)) * sector;
        g.cluster = static_cast<u8>(bytes[0x0d]) * sector;
        u32 after_fats = g.fat_start + g.fats * g.fat_length;
        g.data = after_fats + (fixed_root * 32 + sector - 1) / sector * sector;
        g.root_cluster = fat16_length ? 0 : le_at(bytes, 0x2c, 4);
        g.root = fat16_length ? after_fats : g.data + (g.root_cluster - 2) * g.cluster;
        g.root_entries = fat16_length ? fixed_root : g.cluster / 32;
        return g;
    }

    // The byte offset of the root entry with that 11-byte short name.
    static size_t root_entry(const std::string& bytes, const geometry& g, const char* name)
    {
        for (u32 i = 0; i < g.root_entries; i++)
            if (!bytes.compare(g.root + 32 * i, 11, name))
                return g.root + 32 * i;
        throw std::runtime_error(std::string("no entry ") + name);
    }

    static std::string pattern(size_t length, unsigned salt)
    {
        std::string bytes(length, '\0');
        for (size_t i = 0; i < length; i++)
            bytes[i] = static_cast<char>((i * 31 + salt) & 0xff);
        return bytes;
    }

    fs::path make_volume(const std::vector<std::string>& format, u32 kilobytes)
    {
        fs::path image = tools_folder_.path() / "fat.img";
        fs::remove(image);
        std::vector<std::string> arguments = {"mkfs.fat", "-C"};
        arguments.insert(arguments.end(), format.begin(), format.end());
        arguments.push_back(image);
        arguments.push_back(std::to_string(kilobytes));
        tool_output(arguments);
        return image;
    }

    void put_file(const fs::path& image, const std::string& name, const std::string& bytes)
    {
        fs::path source = tools_folder_.path() / "source";
        write_file(source, bytes);
        tool_output({"mcopy", "-i", image, source, "::/" + name});
    }

    void make_directory(const fs::path& image, const std::string& name)
    {
        tool_output({"mmd", "-i", image, "::/" + name});
    }

    std::string get_file(const fs::path& image, const std::string& name)
    {
        tool_result copied = run_tool({"mcopy", "-n", "-i", image, "::/" + name, "-"});
        return copied.status == 0 ? copied.output : "<missing: " + copied.output + ">";
    }

    // Equal bytes, and a short report of where they part when they are not.
    static ::testing::AssertionResult same_bytes(const std::string& have, const std::string& want)
    {
        if (have == want)
            return ::testing::AssertionSuccess();
        size_t at = 0;
        while (at < have.size() && at < want.size() && have[at] == want[at])
            at++;
        return ::testing::AssertionFailure() << have.size() << " bytes against " << want.size()
                                             << ", first difference at " << at << ": " << have.substr(0, 80);
    }

    std::string list_directory(const fs::path& image, const std::string& name)
    {
        return run_tool({"mdir", "-a", "-i", image, "::/" + name}).output;
    }

    void boot_guest(std::string_view program, std::string_view options)
    {
        ext2_volume root = bare_root();
        root.add_program("/sbin/init", guest_program("fat", program));
        root.add_file("/options", std::string(options));
        use_disk(drive_slot::hdc, root);
        boot(kernel_image());
    }

private:
    temporary_folder tools_folder_;
};
