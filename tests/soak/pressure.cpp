// An 8 MB machine under pressure from every side at once: memory beyond its size, files, a TCP stream and
// short-lived children, with every byte checked.
#include "soak.h"

namespace {

class pressure : public campaign {
protected:
    // A swap partition of so many megabytes, as the host's tool makes it.
    fs::path swap_partition(u32 megabytes)
    {
        fs::path image = folder() / "swap.img";
        write_file(image, std::string(megabytes << 20, '\0'));
        tool_output({"mkswap", "-p", "4096", image.string()});
        return image;
    }

    void run(const fs::path& image, long seconds)
    {
        hardware.ram_megabytes = 8;
        ext2_volume root = bare_root();
        root.kilobytes = 16 * KB;
        root.add_program("/sbin/init", build_folder() / "root/sbin/init");
        root.add_program("/exec/guest", guest_program("soak", "pressure"));
        root.add_file("/etc/exec", std::string("/exec/guest") + '\0');
        give_settings(root, seconds);
        use_disk(drive_slot::hdc, root);
        use_disk(drive_slot::hda, swap_partition(16));
        boot(image);
        ASSERT_TRUE(run_until_checks_done(std::chrono::seconds(120 + seconds * 2))) << report();
        EXPECT_GT(checks().passed(), 0u);
        EXPECT_TRUE(checks().failures().empty()) << report();
        tell("seconds pressed", seconds);
        judge_stack();
        EXPECT_EQ(run_to_end(60s), ending::powered_off) << report();
    }
};

TEST_F(pressure, forks_files_swap_and_tcp_on_8_megabytes)
{
    run(campaign_kernel(), count_or(10));
}

TEST_F(pressure, forks_files_swap_and_tcp_on_8_megabytes_where_undefined_behaviour_traps)
{
    run(checking_kernel(), count_or(5));
}

} // namespace
