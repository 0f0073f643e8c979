// Hostile console requests from a worker on each of three consoles, while the timer echoes into them:
// the kernel neither breaks, hangs nor logs an error.
#include "soak.h"

#include <regex>

namespace {

class consoles : public campaign {
protected:
    void run(const fs::path& image, long count)
    {
        ext2_volume root = bare_root();
        root.kilobytes = 4 * KB;
        root.add_program("/sbin/init", build_folder() / "root/sbin/init");
        root.add_program("/exec/guest", guest_program("soak", "consoles"));
        root.add_file("/etc/exec", std::string("/exec/guest") + '\0');
        give_settings(root, count);
        use_disk(drive_slot::hdc, root);
        boot(image);

        ASSERT_TRUE(run_until_checks_done(std::chrono::seconds(120 + count / 10))) << report();
        EXPECT_TRUE(checks().failures().empty()) << report();
        // Errors and worse, and the allocator's word for a sleeping allocation where none may sleep.
        static const std::regex error_line(R"((^|\n)<[0-3]>[^\n]*)");
        std::smatch found;
        EXPECT_FALSE(std::regex_search(log(), found, error_line)) << found.str() << "\n" << report();
        long made = 0;
        for (const std::string& note : checks().notes())
            if (note.starts_with("requests made "))
                made += std::stol(note.substr(sizeof "requests made"));
        EXPECT_GT(made, 0);
        tell("requests made", made);
        judge_stack();
        EXPECT_EQ(run_to_end(30s), ending::powered_off) << report();
    }
};

TEST_F(consoles, hostile_console_requests)
{
    run(campaign_kernel(), count_or(3000));
}

TEST_F(consoles, hostile_console_requests_where_undefined_behaviour_traps)
{
    run(checking_kernel(), count_or(1500));
}

} // namespace
