// Campaigns of hostile use. Each scenario runs a slice short enough for every test run; `./kavro soak` runs
// them at length, many at once, with KAVRO_SOAK_COUNT for the count of calls, volumes, packets or cuts and
// KAVRO_SEED for the seed. KAVRO_SOAK_KERNEL=ubsan boots the kernel that traps on undefined behaviour.
//
// A scenario prints what `./kavro soak` adds up as lines "soak: WHAT NUMBER", each as it happens, so that a
// run stopped from outside still shows what it did. With KAVRO_SOAK_UNTIL, a time in seconds since the
// epoch, a campaign whose loop is on the host starts nothing new once that time has come, and ends with the
// checks of what it did.
#pragma once

#include <support/scenario.h>

#include <cstdlib>
#include <ctime>

class campaign : public scenario {
protected:
    // The count asked for, or the slice's own.
    static long count_or(long slice)
    {
        const char* asked = std::getenv("KAVRO_SOAK_COUNT");
        return asked ? std::strtol(asked, nullptr, 10) : slice;
    }

    // Whether the run's share of the soak's time is over.
    static bool time_is_up()
    {
        const char* until = std::getenv("KAVRO_SOAK_UNTIL");
        return until && std::time(nullptr) >= std::strtoll(until, nullptr, 10);
    }

    static bool on_checking_kernel()
    {
        const char* kernel = std::getenv("KAVRO_SOAK_KERNEL");
        return kernel && std::string_view(kernel) == "ubsan";
    }

    // The kernel with undefined behaviour trapped, for the scenarios that always run on it.
    static fs::path checking_kernel() { return build_folder() / "tests/soak/kavro-ubsan.elf"; }

    fs::path campaign_kernel() const { return on_checking_kernel() ? checking_kernel() : kernel_image(); }

    // "SEED COUNT WORKERS" for the guest, in /etc/soak.
    void give_settings(ext2_volume& root, long count, long workers = 1)
    {
        root.add_file("/etc/soak", std::to_string(seed()) + ' ' + std::to_string(count) + ' ' +
                                       std::to_string(workers) + '\n');
    }

    // An empty volume in the folder: ext2 when `fat_format` is empty, else made by mkfs.fat with those
    // arguments.
    fs::path blank_volume(const std::vector<std::string>& fat_format, u32 kilobytes,
                          u32 block_size = ext2_volume().block_size)
    {
        fs::path image = folder() / "blank.img";
        if (fat_format.empty()) {
            ext2_volume volume;
            volume.kilobytes = kilobytes;
            volume.block_size = block_size;
            volume.make(image);
            return image;
        }
        std::vector<std::string> arguments = {"mkfs.fat", "--invariant", "-C"};
        arguments.insert(arguments.end(), fat_format.begin(), fat_format.end());
        arguments.push_back(image);
        arguments.push_back(std::to_string(kilobytes));
        tool_output(arguments);
        return image;
    }

    // The FAT tools keep quiet about the geometry, and read names in code page 437.
    void quiet_fat_tools()
    {
        write_file(folder() / "mtoolsrc", "DEFAULT_CODEPAGE=437\nMTOOLS_SKIP_CHECK=1\n");
        setenv("MTOOLSRC", (folder() / "mtoolsrc").c_str(), 1);
    }

    static void tell(std::string_view what, long long number)
    {
        std::printf("soak: %.*s %lld\n", int(what.size()), what.data(), number);
        std::fflush(stdout);
    }

    // Every kernel stack keeps this much room, whatever the campaign made it do.
    void judge_stack()
    {
        std::optional<int> room = monitor().least_stack_room();
        ASSERT_TRUE(room.has_value());
        tell("least stack room", *room);
        EXPECT_GE(*room, 512) << report();
    }
};
