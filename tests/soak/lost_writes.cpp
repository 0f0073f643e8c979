// A drive that stops taking the writes of a run of sectors while a file workload runs on it: when it
// refused any write, the sync and the unmount at the end both say so and the volume is not marked clean;
// when it refused none, they succeed and the volume is clean and sound.
#include "soak.h"

#include <regex>

namespace {

// The super block lies in sectors 2 and 3 whatever the block size: it alone is never refused, so that a
// wrong clean mark would show.
constexpr u32 first_refusable = 4;

class refusing_run : public campaign {
public:
    void TestBody() override {}

    void run(const fs::path& image, u64 salt)
    {
        random().seed(seed() + salt);
        ext2_volume root = bare_root();
        root.add_program("/sbin/init", guest_program("soak", "lost_writes"));
        root.add_file("/etc/soak", std::to_string(seed() + salt) + " 150 1\n");
        use_disk(drive_slot::hdc, root);
        const u32 block_sizes[] = {1024, 2048, 4096};
        u32 block_size = block_sizes[std::uniform_int_distribution<int>(0, 2)(random())];
        use_disk(drive_slot::hda, blank_volume({}, 4 * KB, block_size));
        boot(image);
        ASSERT_TRUE(run_until_note("working", 60s)) << report();

        // Part way through, or not at all before the end.
        run_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 8000)(random())));
        ata_drive& disk = drive(drive_slot::hda);
        // Where the workload writes: the tables and the first few hundred kilobytes of data.
        u32 first = std::uniform_int_distribution<u32>(first_refusable, 768)(random());
        u32 last =
            std::min(disk.sector_count() - 1, first + std::uniform_int_distribution<u32>(0, 768)(random()));
        duration refusing_from = now();
        for (u32 sector = first; sector <= last; sector++)
            disk.faults.push_back(
                {.what = drive_fault::kind::bad_write, .sector = sector, .times = drive_fault::always});
        ASSERT_TRUE(run_until_checks_done(300s)) << report();
        EXPECT_TRUE(checks().failures().empty()) << report();

        bool refused = false;
        for (const ata_command& command : disk.log)
            refused |= command.writes() && command.time >= refusing_from && command.sector <= last &&
                       command.sector + command.count > first;
        std::map<std::string, long> failed_with;
        for (const std::string& note : checks().notes()) {
            std::smatch parts;
            static const std::regex error(R"((sync|umount) failed with (-?[0-9]+).*)");
            if (std::regex_match(note, parts, error))
                failed_with[parts[1]] = std::stol(parts[2]);
        }
        SCOPED_TRACE(format("%u-byte blocks, sectors %u to %u refused from %.3f s, %s", block_size, first,
                            last, std::chrono::duration<double>(refusing_from).count(),
                            refused ? "some writes refused" : "no write refused"));
        long expected = refused ? EIO : 0;
        EXPECT_EQ(failed_with["sync"], expected) << report();
        EXPECT_EQ(failed_with["umount"], expected) << report();
        mapped_file volume(disk_file(drive_slot::hda));
        EXPECT_EQ(ext2_left_clean(volume.bytes()), !refused);
        if (!refused) {
            tool_result checked = run_tool({"e2fsck", "-fn", disk_file(drive_slot::hda)});
            EXPECT_EQ(checked.status, 0) << checked.output;
        }
        refusals += refused;
    }

    long refusals = 0;
};

class lost_writes : public campaign {
protected:
    void run(const fs::path& image, long runs)
    {
        long refused = 0;
        for (long each = 0; each < runs && !HasFatalFailure(); each++) {
            SCOPED_TRACE(format("run %ld", each));
            refusing_run one;
            one.run(image, static_cast<u64>(each));
            refused += one.refusals;
            tell("runs made", 1);
        }
        tell("runs with refused writes", refused);
    }
};

TEST_F(lost_writes, a_drive_that_refuses_some_writes)
{
    run(campaign_kernel(), count_or(3));
}

} // namespace
