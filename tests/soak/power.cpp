// The power goes during a file workload; e2fsck repairs the volume, and whatever fsync had confirmed is
// there, byte for byte, and no file holds the bytes of a file deleted before the workload.
#include "soak.h"

#include <support/stale_marker.h>

#include <regex>

namespace {

// The expected byte at one offset of one log, which must match what the guest writes. The shifted
// term changes every 512 bytes, so a misplaced sector shows: log 1 holds 29 at offset 0, and 85 at
// 512, where it would be 84 without that term.
char byte_of(int log, u32 at)
{
    return static_cast<char>((at * 131 + log * 29 + (at >> 9)) % 251);
}

// One boot, one cut: a scenario of its own, so that each cut meets a fresh machine.
class power_cycle : public campaign {
public:
    // gtest requires a body, but this scenario is built directly and driven through `run`.
    void TestBody() override {}

    void run(const fs::path& image, u64 salt)
    {
        // The salt is the cut's number, so each cut draws its own moment, and the same seed draws
        // it again.
        random().seed(seed() + salt);
        ext2_volume root = bare_root();
        root.kilobytes = 4 * KB;
        root.add_program("/sbin/init", build_folder() / "root/sbin/init");
        root.add_program("/exec/guest", guest_program("soak", "power"));
        root.add_file("/etc/exec", std::string("/exec/guest") + '\0');
        root.add_file("/etc/soak", std::to_string(seed() + salt) + " 0 1\n");
        use_disk(drive_slot::hdc, root);
        ext2_volume data;
        data.kilobytes = 4 * KB;
        fs::path blank = folder() / "blank.img";
        data.make(blank);
        // The marker must be in the free space before the guest boots, or the search for it below
        // would prove nothing.
        fill_free_space_with_marker(blank);
        use_disk(drive_slot::hda, blank);
        boot(image);
        ASSERT_TRUE(run_until([&] { return !checks().notes().empty(); }, 60s)) << report();
        // From the first sync on, the cut may come at any sector.
        cut_power_after_writes(drive_slot::hda, 1 + std::uniform_int_distribution<u32>(0, 3000)(random()));
        ending how = run_to_end(120s);
        ASSERT_EQ(how, ending::power_cut) << report();
        EXPECT_TRUE(checks().failures().empty()) << report();

        // The notes are read in order: "log 2", "synced 4096", "synced 9000" leaves 9000 for log
        // 2, as the latest length replaces the earlier one.
        std::map<int, u32> confirmed;
        int log = -1;
        for (const std::string& note : checks().notes()) {
            std::smatch parts;
            static const std::regex numbered(R"((log|synced) ([0-9]+)( .*)?)");
            if (!std::regex_match(note, parts, numbered))
                continue;
            if (parts[1] == "log")
                log = std::stoi(parts[2]);
            else
                confirmed[log] = std::stoul(parts[2]);
        }

        fs::path disk = disk_file(drive_slot::hda);
        tool_result repaired = run_tool({"e2fsck", "-fy", disk});
        // e2fsck's status is a set of bits: 1 and 2 mean that errors were corrected, 4 and above
        // that some remain or the run failed.
        EXPECT_LT(repaired.status, 4) << "e2fsck could not repair the volume: " << repaired.output;
        tool_result second = run_tool({"e2fsck", "-fn", disk});
        EXPECT_EQ(second.status, 0) << second.output;
        fs::path found = folder() / "found";
        fs::create_directory(found);
        run_tool({"debugfs", "-R", "rdump / " + found.string(), disk});
        for (const std::string& holder : holders_of_marker(found))
            ADD_FAILURE() << "/" << holder << " holds bytes of a deleted file\n" << repaired.output;
        for (const auto& [each, length] : confirmed) {
            std::string found = run_tool({"debugfs", "-R", format("cat /logs/%d", each), disk}).output;
            // A longer file passes, since bytes not yet synced may also have reached the disk. A
            // shorter one ends the run here, before the loop below could read past its end.
            ASSERT_GE(found.size(), length) << "log " << each << " lost synced bytes\n" << repaired.output;
            u32 wrong = 0;
            for (u32 at = 0; at < length; at++)
                wrong += found[at] != byte_of(each, at);
            EXPECT_EQ(wrong, 0u) << "log " << each << " has synced bytes changed";
        }
        synced_bytes = 0;
        for (const auto& [each, length] : confirmed)
            synced_bytes += length;
    }

    // Stays 0 when a fatal assertion ends `run` early.
    u64 synced_bytes = 0;
};

class power : public campaign {
protected:
    void run(const fs::path& image, long cuts)
    {
        u64 checked = 0;
        // A fatal failure inside a cycle counts for the running test, so it ends the loop; after a
        // failed EXPECT the next cut still follows.
        for (long cut = 0; cut < cuts && !HasFatalFailure() && !time_is_up(); cut++) {
            SCOPED_TRACE(format("cut %ld of the run", cut));
            power_cycle cycle;
            cycle.run(image, static_cast<u64>(cut));
            checked += cycle.synced_bytes;
            tell("cuts made", 1);
        }
        tell("synced bytes checked", static_cast<long long>(checked));
    }
};

TEST_F(power, cuts_during_a_file_workload)
{
    run(campaign_kernel(), count_or(3));
}

TEST_F(power, cuts_during_a_file_workload_where_undefined_behaviour_traps)
{
    run(checking_kernel(), count_or(1));
}

} // namespace
