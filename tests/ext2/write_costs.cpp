// What ext2's writes cost on the card for a few everyday workloads, on each block size: the sectors and
// write commands for each KB that the program wrote, and the board time of a rename. The figures are
// recorded for `./kavro bench`; e2fsck judges the volume afterwards.
#include <support/scenario.h>

namespace {

struct workload {
    const char* name;   // the note at its end
    const char* begins; // the note after which its writes are counted
    double kilobytes;   // what the program wrote; 0 where only names change
};

const workload workloads[] = {
    {"sequential", "start", 512},        {"small files", "sequential", 40 * 1.5},
    {"renames", "rename loop", 0},       {"saves", "renames", 20 * 6000 / 1024.0},
    {"unlink then write", "saves", 200},
};

class write_costs : public scenario, public ::testing::WithParamInterface<u32> {};

TEST_P(write_costs, of_everyday_workloads)
{
    ext2_volume root = bare_root();
    root.add_program("/sbin/init", guest_program("ext2", "write_costs"));
    use_disk(drive_slot::hdc, root);
    ext2_volume data;
    data.kilobytes = 4 * KB;
    data.block_size = GetParam();
    fs::path disk = use_disk(drive_slot::hda, data);
    boot();
    // The writes issued after the nth note belong to the workload that the next note names.
    std::vector<u32> sectors, commands;
    drive(drive_slot::hda).on_command = [&](const ata_command& command) {
        if (!command.writes())
            return;
        size_t phase = checks().notes().size();
        sectors.resize(std::max(sectors.size(), phase + 1));
        commands.resize(sectors.size());
        sectors[phase] += command.count;
        commands[phase]++;
    };
    ASSERT_TRUE(run_until_checks_done(300s)) << report();
    EXPECT_EQ(checks().failures().size(), 0u);
    tool_result checked = run_tool({"e2fsck", "-fn", disk});
    EXPECT_EQ(checked.status, 0) << checked.output;

    const std::vector<std::string>& notes = checks().notes();
    sectors.resize(notes.size() + 1);
    commands.resize(notes.size() + 1);
    auto note_at = [&](const char* name) {
        return size_t(std::find(notes.begin(), notes.end(), name) - notes.begin());
    };
    for (const workload& each : workloads) {
        size_t first = note_at(each.begins) + 1, last = note_at(each.name);
        ASSERT_LT(last, notes.size()) << each.name;
        u32 sectors_written = 0, commands_sent = 0;
        for (size_t phase = first; phase <= last; phase++) {
            sectors_written += sectors[phase];
            commands_sent += commands[phase];
        }
        std::string key = format("ext2_%u_", GetParam()) + each.name;
        std::replace(key.begin(), key.end(), ' ', '_');
        double per = each.kilobytes ? each.kilobytes : 1;
        RecordProperty(key + "_sectors", std::to_string(sectors_written / per));
        RecordProperty(key + "_commands", std::to_string(commands_sent / per));
        std::printf("%u-byte blocks, %s: %u sectors, %u write commands", GetParam(), each.name,
                    sectors_written, commands_sent);
        if (each.kilobytes)
            std::printf(", %.2f sectors and %.2f commands a KB", sectors_written / per, commands_sent / per);
        std::printf("\n");
    }
    for (const std::string& note : notes)
        if (note.starts_with("microseconds a rename")) {
            std::printf("%u-byte blocks: %s\n", GetParam(), note.c_str());
            RecordProperty(format("ext2_%u_rename_microseconds", GetParam()),
                           std::to_string(std::atol(note.c_str() + strlen("microseconds a rename"))));
        }
    std::printf("%u-byte blocks: %.0f instructions a rename\n", GetParam(),
                checks().instructions_for("rename loop") / 100);
}

INSTANTIATE_TEST_SUITE_P(blocks, write_costs, ::testing::Values(1024u, 2048u, 4096u),
                         [](const auto& info) { return std::to_string(info.param); });

} // namespace
