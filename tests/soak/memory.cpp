// Short memory: processes working files on ext2 and FAT on a machine of 4 or 8 MB, whose own memory goes to a
// swap file on the volume they work or to a swap partition. No oops, no hang, no allocation that sleeps
// where none may; every byte checked by the guest, and the volume by its checker after a clean unmount.
#include "soak.h"

#include <support/sleeping_allocations.h>
#include <support/sleeping_tasks.h>

namespace {

struct layout {
    std::string name;
    const char* type;
    std::vector<std::string> format; // mkfs.fat's arguments; none for ext2
    u32 block_size;                  // of ext2
};

const layout layouts[] = {
    {"ext2 of 1 KB blocks", "ext2", {}, 1024},
    {"ext2 of 4 KB blocks", "ext2", {}, 4096},
    {"FAT16", "vfat", {"-F", "16"}, 0},
    {"FAT32", "vfat", {"-F", "32"}, 0},
};

struct run_options {
    const layout& volume;
    u32 ram_megabytes;
    bool swap_partition;
    int workers;
    long seconds;
    u32 largest_file_kilobytes = 48;
    u32 memory_kilobytes = 192; // of each worker
};

class memory : public campaign {
protected:
    void run(const fs::path& image, const run_options& wanted)
    {
        SCOPED_TRACE(format("%s, %u MB, swap %s, %d workers, seed %llu", wanted.volume.name.c_str(),
                            wanted.ram_megabytes, wanted.swap_partition ? "partition" : "file",
                            wanted.workers, (unsigned long long)seed()));
        constexpr u32 swap_megabytes = 16;
        hardware.ram_megabytes = wanted.ram_megabytes;
        ext2_volume root = bare_root();
        add_guest_command(root, "soak", "memory");
        give_settings(root, wanted.seconds, wanted.workers);
        root.add_file("/etc/volume", std::string(wanted.volume.type) + "\n");
        root.add_file("/etc/swap", wanted.swap_partition ? std::string("partition\n")
                                                         : format("file %u\n", swap_megabytes * MB / 4096));
        root.add_file("/etc/files",
                      format("%u %u\n", wanted.largest_file_kilobytes, wanted.memory_kilobytes));
        use_disk(drive_slot::hdc, root);
        bool fat = !wanted.volume.format.empty();
        u32 kilobytes = fat && wanted.volume.format[1] == "32" ? 40 * KB : 32 * KB;
        use_disk(drive_slot::hda, blank_volume(wanted.volume.format, kilobytes, wanted.volume.block_size));
        if (wanted.swap_partition) {
            fs::path area = folder() / "swap.img";
            write_file(area, std::string(swap_megabytes * MB, '\0'));
            tool_output({"mkswap", "-p", "4096", area.string()});
            use_disk(drive_slot::hdb, area);
        }
        boot(image);
        sleeping_allocation_watch sleeping(*this);
        sleeping.armed = true;

        sleeping_task_watch hang(*this);
        bool done = run_until([&] { return checks().done().has_value() || hang.look(); },
                              std::chrono::seconds(120 + wanted.seconds * 4));
        ASSERT_TRUE(hang.report().empty()) << hang.report() << report();
        ASSERT_TRUE(done) << report();
        EXPECT_GT(checks().passed(), 0u);
        EXPECT_TRUE(checks().failures().empty()) << report();
        for (const std::string& found : sleeping.found())
            ADD_FAILURE() << found;
        tell("seconds worked", wanted.seconds);
        judge_stack();
        EXPECT_EQ(run_to_end(60s), ending::powered_off) << report();

        fs::path disk = disk_file(drive_slot::hda);
        tool_result judged = fat ? run_tool({"fsck.fat", "-n", disk}) : run_tool({"e2fsck", "-fn", disk});
        EXPECT_EQ(judged.status, 0) << judged.output;
    }

    // The seed picks the volume, the memory, the area and the number of workers.
    run_options seeded_options(long seconds)
    {
        std::mt19937_64& pick = random();
        return {layouts[pick() % std::size(layouts)], pick() % 2 ? 4u : 8u, pick() % 3 == 0,
                int(1 + pick() % 16), seconds};
    }
};

// Sixteen processes and their swap file on one volume of a 4 MB machine.
TEST_F(memory, sixteen_workers_swap_to_a_file_on_their_ext2_volume)
{
    run(kernel_image(), {layouts[0], 4, false, 16, 20});
}

TEST_F(memory, sixteen_workers_swap_to_a_file_on_their_fat_volume)
{
    run(kernel_image(), {layouts[3], 4, false, 16, 20});
}

// One process on a file of a megabyte, its pages and the file's contending for 4 MB.
TEST_F(memory, one_worker_on_a_large_file_beside_its_swap_file)
{
    run(kernel_image(), {layouts[0], 4, false, 1, count_or(30), 1024, 1024});
}

TEST_F(memory, workers_files_and_swap_on_a_small_machine)
{
    run(campaign_kernel(), seeded_options(count_or(20)));
}

TEST_F(memory, workers_files_and_swap_on_a_small_machine_where_undefined_behaviour_traps)
{
    run(checking_kernel(), seeded_options(count_or(10)));
}

} // namespace
