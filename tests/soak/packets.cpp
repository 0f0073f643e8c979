// Damaged packets reach the stack from "lo" and from a PPP line, some into TCP connections that the line's
// peer keeps with it; it drops them, counts them, and still serves.
#include "soak.h"

#include <regex>

namespace {

class packets : public campaign {
protected:
    void run(const fs::path& image, long count)
    {
        ext2_volume root = bare_root();
        root.kilobytes = 4 * KB;
        root.add_program("/sbin/init", build_folder() / "root/sbin/init");
        root.add_program("/exec/guest", guest_program("soak", "packets"));
        root.add_file("/etc/exec", std::string("/exec/guest") + '\0');
        give_settings(root, count);
        use_disk(drive_slot::hdc, root);
        boot(image);
        ASSERT_TRUE(run_until_checks_done(std::chrono::seconds(60 + count / 50))) << report();
        EXPECT_TRUE(checks().failures().empty()) << report();
        // What the guest counted: packets, segments into its connections, and what became of them.
        for (const std::string& note : checks().notes()) {
            std::smatch parts;
            static const std::regex numbered(R"((.*) (-?[0-9]+)( \(0x[0-9a-f]+\))?)");
            if (std::regex_match(note, parts, numbered))
                tell(parts[1].str(), std::stoll(parts[2]));
        }
        judge_stack();
        EXPECT_EQ(run_to_end(30s), ending::powered_off) << report();
    }
};

TEST_F(packets, mutated_packets_into_a_serving_stack)
{
    run(campaign_kernel(), count_or(6000));
}

TEST_F(packets, mutated_packets_into_a_serving_stack_where_undefined_behaviour_traps)
{
    run(checking_kernel(), count_or(3000));
}

} // namespace
