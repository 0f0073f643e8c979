// The buttons device, with presses scripted on the board's pins between ticks.
#include <support/scenario.h>

namespace {

using namespace std::chrono_literals;

class buttons : public scenario {
protected:
    void pin(duration when, unsigned which, bool high)
    {
        at(now() + when, [this, which, high] { handheld().pins.set_input(which, high); });
    }
};

TEST_F(buttons, presses_with_bounces_reach_every_reader_and_the_power_switch_halts_when_none_is_left)
{
    boot_guest_as_init("devices", "buttons");
    ASSERT_TRUE(run_until_note("buttons open", 30s)) << report();

    pin(10ms, 4, true), pin(10'400us, 4, false), pin(10'800us, 4, true);
    pin(100ms, 4, false), pin(100'300us, 4, true), pin(100'600us, 4, false);
    pin(200ms, 6, true), pin(201ms, 6, false);
    pin(300ms, 20, true), pin(400ms, 20, false);
    at(now() + 500ms, [this] { handheld().system.press_power_switch(); });

    ASSERT_TRUE(run_until_note("overflow phase", 30s)) << report();
    for (unsigned press = 0; press < 9; press++)
        pin(100ms * press + 10ms, 9, true), pin(100ms * press + 60ms, 9, false);

    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_EQ(checks().done(), 0) << report();
    EXPECT_EQ(run_for(200ms), ending::none);

    handheld().system.press_power_switch();
    EXPECT_EQ(run_to_end(1s), ending::powered_off) << report();
}

// With nobody reading the buttons, the power switch writes the volumes back before the machine goes off.
TEST_F(buttons, the_power_switch_writes_back_what_nobody_synced)
{
    boot_guest_as_init("devices", "unsynced_writes");
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_EQ(checks().done(), 0) << report();
    handheld().system.press_power_switch();
    EXPECT_EQ(run_to_end(5s), ending::powered_off) << report();

    fs::path card = disk_file(drive_slot::hdc);
    tool_result judged = run_tool({"e2fsck", "-fn", card});
    EXPECT_EQ(judged.status, 0) << judged.output;
    // Clean on the disk too: the next boot need not check it.
    tool_result header = run_tool({"dumpe2fs", "-h", card});
    EXPECT_NE(header.output.find("Filesystem state:         clean\n"), std::string::npos) << header.output;
    std::string expected(40 * 1024, '\0');
    for (size_t i = 0; i < expected.size(); i++)
        expected[i] = char(i * 17 % 253);
    std::string big = run_tool({"debugfs", "-R", "cat /unsynced/big", card}).output;
    EXPECT_EQ(big.size(), expected.size());
    EXPECT_TRUE(big == expected) << "the written bytes did not reach the card";
    EXPECT_EQ(run_tool({"debugfs", "-R", "cat /small", card}).output, "before the switch\n");
}

// Programs that write to every volume when the switch is pressed, one of them with a file held open for
// writing, are ended as a shutdown ends them: SIGTERM, a grace, then SIGKILL for one that ignores it. Then
// every volume is written back and left clean. Init is not ended, so a volume on which it keeps a file
// open stays writable, and the console says so.
struct press_during_writes {
    const char* name;
    bool init_keeps_a_file;
};

const press_during_writes presses[] = {
    {"every_volume_clean", false},
    {"a_volume_that_init_keeps_busy", true},
};

void PrintTo(const press_during_writes& kind, std::ostream* out)
{
    *out << kind.name;
}

class switch_during_writes : public buttons, public ::testing::WithParamInterface<press_during_writes> {};

bool marked_clean(const fs::path& disk)
{
    return run_tool({"dumpe2fs", "-h", disk}).output.contains("Filesystem state:         clean\n");
}

TEST_P(switch_during_writes, ends_the_programs_and_leaves_the_volumes_clean)
{
    const press_during_writes& kind = GetParam();
    ext2_volume second;
    second.kilobytes = 4 * KB;
    use_disk(drive_slot::hda, second);
    temporary_folder made;
    fs::path fat = made.path() / "fat.img";
    tool_output({"mkfs.fat", "-C", "-F", "16", fat, "16384"});
    use_disk(drive_slot::hdb, fat);
    ext2_volume root = bare_root();
    root.add_program("/sbin/init", guest_program("devices", "writers_at_the_switch"));
    use_disk(drive_slot::hdc, root);
    boot(kernel_image(), kind.init_keeps_a_file ? "init_keeps_a_file" : "");
    ASSERT_TRUE(run_until_note("writing", 30s)) << report();
    EXPECT_EQ(run_for(300ms), ending::none) << report();
    handheld().system.press_power_switch();
    ASSERT_EQ(run_to_end(10s), ending::powered_off) << report();

    std::vector<drive_slot> made_read_only = {drive_slot::hdc};
    if (!kind.init_keeps_a_file)
        made_read_only.push_back(drive_slot::hda);
    for (drive_slot slot : made_read_only) {
        fs::path disk = disk_file(slot);
        tool_result judged = run_tool({"e2fsck", "-fn", disk});
        EXPECT_EQ(judged.status, 0) << disk << ":\n" << judged.output;
        EXPECT_TRUE(marked_clean(disk)) << disk << "\n" << log();
    }
    tool_result fat_judged = run_tool({"fsck.fat", "-n", disk_file(drive_slot::hdb)});
    EXPECT_EQ(fat_judged.status, 0) << fat_judged.output;
    EXPECT_EQ(run_tool({"debugfs", "-R", "cat /tmp/held", disk_file(drive_slot::hdc)}).output, "held open\n");
    fs::path second_disk = disk_file(drive_slot::hda);
    EXPECT_EQ(run_tool({"debugfs", "-R", "cat /polite", second_disk}).output, "ended politely\n");
    EXPECT_EQ(run_tool({"debugfs", "-R", "cat /stopped", second_disk}).output, "stopped\n");
    if (kind.init_keeps_a_file) {
        // Written back, but not clean: the next boot checks it, and that mends what the open file had
        // taken for itself beyond its end.
        EXPECT_FALSE(marked_clean(second_disk));
        EXPECT_EQ(run_tool({"debugfs", "-R", "cat /kept", second_disk}).output, "kept by init\n");
        EXPECT_TRUE(
            log().contains("VFS: cannot make ide0(3,0) read-only (error 16): it is left not clean.\n"))
            << log();
    } else {
        EXPECT_FALSE(log().contains("read-only (error")) << log();
    }
}

INSTANTIATE_TEST_SUITE_P(presses, switch_during_writes, ::testing::ValuesIn(presses),
                         [](const auto& info) { return std::string(info.param.name); });

// The shutdown's SIGKILL that meets one long write on a volume made to panic at an error ends the write
// where it stands: no read of the disk fails for it, the machine halts, and the volume is clean and holds
// the bytes written so far.
TEST_F(buttons, the_power_switch_during_one_long_write_leaves_what_it_wrote)
{
    constexpr size_t pattern_size = 256 << 10;
    auto pattern_at = [](size_t at) { return static_cast<char>('a' + (at % pattern_size * 7) % 26); };
    hardware.ram_megabytes = 8;
    ext2_volume second;
    second.kilobytes = 64 * KB;
    use_disk(drive_slot::hda, second);
    ext2_volume root = bare_root();
    root.add_program("/sbin/init", guest_program("devices", "long_write_at_the_switch"));
    std::string pattern(pattern_size, '\0');
    for (size_t at = 0; at < pattern_size; at++)
        pattern[at] = pattern_at(at);
    root.add_file("/pattern", pattern);
    use_disk(drive_slot::hdc, root);
    boot();
    ASSERT_TRUE(run_until_note("writing", 30s)) << report();
    EXPECT_EQ(run_for(300ms), ending::none) << report();
    handheld().system.press_power_switch();
    ASSERT_EQ(run_to_end(20s), ending::powered_off) << report();
    EXPECT_FALSE(log().contains("the write ended before the switch")) << log();
    for (const char* complaint : {"EXT2-fs", "Kernel panic", "read-only (error"})
        EXPECT_FALSE(log().contains(complaint)) << log();

    fs::path disk = disk_file(drive_slot::hda);
    tool_result judged = run_tool({"e2fsck", "-fn", disk});
    EXPECT_EQ(judged.status, 0) << judged.output;
    EXPECT_TRUE(marked_clean(disk)) << log();
    std::string big = run_tool({"debugfs", "-R", "cat /big", disk}).output;
    EXPECT_GT(big.size(), 0u);
    bool same = true;
    for (size_t at = 0; at < big.size() && same; at++)
        same = big[at] == pattern_at(at);
    EXPECT_TRUE(same) << "the bytes written before the switch are not the file's";
}

// A second press does not wait for a card that does not answer.
TEST_F(buttons, a_second_press_halts_while_the_volumes_are_written)
{
    boot_guest_as_init("devices", "unsynced_writes");
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    drive(drive_slot::hdc)
        .faults.push_back({.what = drive_fault::kind::stay_busy, .times = drive_fault::always});
    handheld().system.press_power_switch();
    EXPECT_EQ(run_for(2s), ending::none) << report();
    handheld().system.press_power_switch();
    EXPECT_EQ(run_to_end(10ms), ending::powered_off) << report();
}

// A pin that the boot loader left as an output is not a button.
TEST_F(buttons, a_pin_that_is_an_output_is_not_watched)
{
    boot_guest_as_init("devices", "button_outputs");
    handheld().pins.make_output(20);
    ASSERT_TRUE(run_until_note("buttons open", 30s)) << report();
    pin(10ms, 20, true), pin(50ms, 20, false);
    pin(100ms, 4, true), pin(150ms, 4, false);
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_EQ(checks().done(), 0) << report();
}

} // namespace
