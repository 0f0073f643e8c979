// Volumes damaged with debugfs: the damage is reported by the volume's error policy, and the operation that
// met it fails without harm to anything else.
#include "memory_disk.h"

namespace {

// One way to spoil the volume of damaged_root. The name goes into the test's name and is also the
// first word handed to the guest.
struct damage {
    const char* name;
    const char* changes; // debugfs requests
};

// The requests rely on the files that damaged_root makes. In a directory block the record length
// lies 4 bytes into an entry, so offset 4 turns the 12 of "." into 5, shorter than an entry's own
// header. "." and ".." take 12 bytes each, so the next entry starts at 24 and its length at 28. A
// link's target fits in the inode up to 60 bytes, and size 70 runs past that.
const damage damages[] = {
    {"bad_entry_length", "zap_block -f /d2 -o 4 -l 1 -p 5 0\n"},
    {"pointer_past_the_volume", "sif /d/f block[0] 0xfffffff0\n"},
    {"pointer_to_the_super_block", "sif /d/big block[IND] 1\n"},
    {"fast_link_without_end", "sif /d/link size 70\n"},
    {"directory_far_past_its_blocks", "sif /d2 size 0x7ffffc00\n"},
    // The length of the first name after "." and "..", in a directory that still names two files.
    {"bad_entry_in_a_directory_to_remove", "zap_block -f /d3 -o 28 -l 1 -p 5 0\n"},
};

struct policy {
    // Kept apart from on_disk, since googletest allows no hyphen in a test's name.
    const char* name;
    const char* on_disk;
    const char* option; // given at a remount, or null
    // The policy expected to act: on_disk when there is no option, otherwise the option.
    const char* behaviour;
};

const policy policies[] = {
    {"continue", "continue", nullptr, "continue"},
    {"remount_ro", "remount-ro", nullptr, "remount-ro"},
    {"panic", "panic", nullptr, "panic"},
    {"option_panic_over_remount_ro", "remount-ro", "panic", "panic"},
    {"option_continue_over_panic", "panic", "continue", "continue"},
};

// The policy goes to mke2fs -e, so it is stored in the super block.
ext2_volume damaged_root(const char* policy)
{
    ext2_volume root = bare_root();
    root.kilobytes = 4 * KB;
    root.mke2fs_options = {"-g", "256", "-e", policy};
    // An inode points directly to 12 blocks. With 1 KB blocks the 13th needs the indirect block,
    // whose pointer one of the damages overwrites.
    std::string thirteen_blocks(13 * 1024, 'b');
    root.add_file("/d/big", thirteen_blocks);
    root.add_file("/d/f", thirteen_blocks);
    root.add_file("/d2/x", "x");
    root.add_file("/d3/a", "a");
    root.add_file("/d3/b", "b");
    root.add_link("/d/link", "abc");
    root.add_file("/other/keep", "kept");
    root.add_program("/sbin/init", guest_program("ext2", "damaged"));
    return root;
}

// googletest finds this by the argument's type, so it must stay in that type's namespace.
void PrintTo(const damage& kind, std::ostream* out)
{
    *out << kind.name;
}

void PrintTo(const policy& kind, std::ostream* out)
{
    *out << kind.name;
}

class damaged : public memory_root, public ::testing::WithParamInterface<std::tuple<damage, policy>> {};

// Runs once for each pair, 6 damages by 5 policies, so 30 boots.
TEST_P(damaged, volume_follows_its_error_policy)
{
    auto [what, rule] = GetParam();
    // For example "bad_entry_length continue continue" where the option overrides a stored panic,
    // and "bad_entry_length panic panic=1" where panic is only stored.
    std::string arguments = std::string(what.name) + " " + rule.behaviour;
    if (rule.option)
        arguments += std::string(" ") + rule.option;
    std::string_view policy = rule.behaviour;
    // The panic stops everything else, writes what it can and restarts the machine.
    if (policy == "panic")
        arguments += " panic=1";
    boot_with(damaged_root(rule.on_disk), arguments, what.changes);
    if (policy == "panic") {
        // With panic=1 the kernel restarts after a second, so the guest never finishes its checks
        // and the end of the run is awaited instead.
        EXPECT_EQ(run_to_end(60s), ending::restart) << report();
        EXPECT_NE(log().find("EXT2-fs panic"), std::string::npos) << log();
        EXPECT_NE(log().find("Rebooting in 1 seconds.."), std::string::npos) << log();
        // Read from the disk after the restart, so the error state must have been written before
        // it.
        EXPECT_NE(debugfs("stats").find("with errors"), std::string::npos) << debugfs("stats");
        return;
    }
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_GT(checks().passed(), 0u);
    const char* reported =
        std::string_view(policy) == "continue" ? "EXT2-fs error" : "Remounting filesystem read-only";
    EXPECT_NE(log().find(reported), std::string::npos) << log();
    // The super block and the rest of the volume are still there to be checked and repaired.
    EXPECT_EQ(debugfs("cat /other/keep"), "kept");
}

INSTANTIATE_TEST_SUITE_P(volumes, damaged,
                         ::testing::Combine(::testing::ValuesIn(damages), ::testing::ValuesIn(policies)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

TEST_F(memory_root, volume_of_a_newer_revision_stays_read_only)
{
    boot_with(damaged_root("continue"), "too_new_revision read-only", "ssv rev_level 2\n");
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_GT(checks().passed(), 0u);
    EXPECT_NE(log().find("revision level too high, forcing read/only mode"), std::string::npos) << log();
}

TEST_F(memory_root, volume_with_an_unknown_read_only_feature_is_not_made_writable)
{
    // Of the bits in 0x9 the kernel must name only 0x8 as unsupported, so 0x1 has to be one that
    // it knows.
    boot_with(damaged_root("continue"), "too_new_revision read-only ro", "ssv feature_ro_compat 0x9\n");
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_GT(checks().passed(), 0u);
    EXPECT_NE(log().find("couldn't remount RDWR because of unsupported optional features (0x8)"),
              std::string::npos)
        << log();
}

// Volumes that must not be mounted at all: the root cannot be had, with the reason in the log.
struct refusal {
    const char* name;
    const char* changes;
    const char* message;
};

// Each message is matched as a part of the log. Groups have 256 blocks, so block 5 lies in group 0
// and cannot be a bitmap of group 1. Of 0x42 only the bit 0x40 is reported.
const refusal refusals[] = {
    {"no_blocks_per_group", "ssv blocks_per_group 0\n", "per group is zero"},
    {"no_groups", "ssv blocks_count 1\n", "no block groups"},
    {"block_size_too_large", "ssv log_block_size 3\n", "Unsupported blocksize"},
    {"root_deleted", "clri <2>\n", "get root inode failed"},
    {"root_not_a_directory", "sif <2> mode 0100644\n", "get root inode failed"},
    {"bitmap_outside_its_group", "set_bg 1 block_bitmap 5\n", "group descriptors corrupted"},
    {"unknown_incompatible_feature", "ssv feature_incompat 0x42\n", "unsupported optional features (0x40)"},
};

void PrintTo(const refusal& kind, std::ostream* out)
{
    *out << kind.name;
}

class refused : public memory_root, public ::testing::WithParamInterface<refusal> {};

TEST_P(refused, volume_is_not_mounted)
{
    boot_with(damaged_root("continue"), {}, GetParam().changes);
    // Without a root no init runs and no checks are made, so the kernel's own panic is the
    // expected end.
    EXPECT_EQ(run_to_end(60s), ending::panic) << report();
    EXPECT_NE(log().find(GetParam().message), std::string::npos) << log();
    EXPECT_NE(log().find("Unable to mount root"), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(volumes, refused, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
