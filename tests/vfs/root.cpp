// The root mount at boot.
#include <support/scenario.h>

#include <cstring>

using namespace std::chrono_literals;

namespace {

// A volume of a revision that the file system does not know is mounted read-only, whatever "rw" says.
TEST_F(scenario, a_root_of_an_unknown_revision_stays_read_only)
{
    ext2_volume root = bare_root();
    root.add_file("/etc/motd", "hello\n");
    root.add_program("/sbin/init", guest_program("vfs", "read_only_root"));
    const fs::path& disk = use_disk(drive_slot::hdc, root);
    std::string bytes = read_file(disk);
    const u32 revision = 2;
    std::memcpy(bytes.data() + 1024 + 76, &revision, sizeof revision);
    write_file(disk, bytes);
    boot();
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_NE(log().find("VFS: Mounted root (ext2 filesystem) readonly."), std::string::npos) << log();
}

} // namespace
