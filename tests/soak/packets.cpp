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
        // Buffers that the stack holds at the guest's quiet moments, less the heads that it keeps for reuse.
        std::vector<long long> held;
        // The guest lets the stack settle for a few minutes at the end.
        auto limit = std::chrono::seconds(240 + count / 50);
        for (size_t seen = 0; !checks().done();) {
            ASSERT_TRUE(run_until([&] { return checks().notes().size() > seen || checks().done(); }, limit))
                << report();
            // The rest is what the guest counted: packets, segments into its connections, and what
            // became of them.
            for (; seen < checks().notes().size(); seen++) {
                std::smatch parts;
                static const std::regex numbered(R"((.*) (-?[0-9]+)( \(0x[0-9a-f]+\))?)");
                if (!std::regex_match(checks().notes()[seen], parts, numbered))
                    continue;
                if (parts[1] == "buffers held")
                    held.push_back(std::stoll(parts[2]) - view().read<s32>("skb_head_pool_length"));
                else
                    tell(parts[1].str(), std::stoll(parts[2]));
            }
        }
        EXPECT_TRUE(checks().failures().empty()) << report();
        ASSERT_EQ(held.size(), 2u) << report();
        tell("buffers held before", held[0]);
        tell("buffers held after", held[1]);
        EXPECT_LE(held[1], held[0]) << report();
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
