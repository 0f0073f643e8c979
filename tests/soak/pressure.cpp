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
        // The pressure runs its whole time unless the run's share of the soak's is over first: then the
        // simulated time since the guest's first check is what was pressed, and what it found so far is
        // judged.
        duration limit = handheld().time.now() + std::chrono::seconds(120 + seconds * 2);
        ASSERT_TRUE(run_until([&] { return checks().passed() > 0 || checks().done(); }, limit)) << report();
        duration pressing_from = handheld().time.now();
        bool stopped = false;
        while (!checks().done()) {
            ASSERT_LT(handheld().time.now(), limit) << report();
            ASSERT_EQ(handheld().ended(), ending::none) << report();
            if (time_is_up()) {
                stopped = true;
                break;
            }
            run_until_checks_done(slice);
        }
        EXPECT_GT(checks().passed(), 0u);
        EXPECT_TRUE(checks().failures().empty()) << report();
        tell("seconds pressed",
             stopped ? std::chrono::duration_cast<std::chrono::seconds>(handheld().time.now() - pressing_from)
                           .count()
                     : seconds);
        judge_stack();
        if (!stopped)
            EXPECT_EQ(run_to_end(60s), ending::powered_off) << report();
    }

    // How much simulated time passes between two looks at the soak's clock.
    static constexpr duration slice = 5s;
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
