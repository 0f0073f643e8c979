// Kills: programs killed, stopped and signalled inside file-system calls on ext2 and FAT volumes while a
// hog keeps memory short. Afterwards every volume is whole and clean by its checker, none was set
// read-only, the kernel did not panic, and what fsync confirmed is there.
#include "soak.h"

namespace {

constexpr long workers = 6;

class kills : public campaign {
protected:
    void run(const fs::path& image, long rounds)
    {
        hardware.ram_megabytes = 8;
        ext2_volume root = bare_root();
        root.kilobytes = 16 * KB;
        root.add_program("/sbin/init", build_folder() / "root/sbin/init");
        root.add_program("/exec/guest", guest_program("soak", "kills"));
        root.add_file("/etc/exec", std::string("/exec/guest") + '\0');
        root.add_directory("/work", 0777);
        root.add_directory("/e2");
        root.add_directory("/fat");
        give_settings(root, rounds, workers);
        use_disk(drive_slot::hdc, root);

        ext2_volume second;
        second.kilobytes = 8 * KB;
        use_disk(drive_slot::hda, second);
        quiet_fat_tools();
        bool fat32 = seed() % 2;
        fs::path fat = folder() / "fat.img";
        tool_output({"mkfs.fat", "-C", "-F", fat32 ? "32" : "16", "-s", fat32 ? "1" : "2", fat.string(),
                     std::to_string(fat32 ? 34 * KB : 8 * KB)});
        use_disk(drive_slot::hdb, fat);

        boot(image);
        ASSERT_TRUE(run_until_checks_done(std::chrono::seconds(60 + rounds * 4))) << report();
        EXPECT_GT(checks().passed(), 0u);
        EXPECT_TRUE(checks().failures().empty()) << report();
        tell("rounds made", rounds);
        judge_stack();
        EXPECT_EQ(run_to_end(60s), ending::powered_off) << report();
        for (const char* complaint :
             {"EXT2-fs error", "EXT2-fs panic", "read-only", "Filesystem panic", "failed", "Kernel panic"})
            EXPECT_FALSE(log().contains(complaint)) << log();
        // Powered off cleanly, so nothing is left for a checker's quick mode to take on trust.
        for (auto [slot, checker, mode] :
             {std::tuple{drive_slot::hdc, "e2fsck", "-fn"}, std::tuple{drive_slot::hda, "e2fsck", "-fn"},
              std::tuple{drive_slot::hdb, "fsck.fat", "-n"}}) {
            tool_result judged = run_tool({checker, mode, disk_file(slot)});
            EXPECT_EQ(judged.status, 0) << checker << ":\n" << judged.output;
        }
    }
};

TEST_F(kills, programs_killed_inside_file_system_calls)
{
    run(campaign_kernel(), count_or(60));
}

TEST_F(kills, programs_killed_inside_file_system_calls_where_undefined_behaviour_traps)
{
    run(checking_kernel(), count_or(30));
}

} // namespace
