/*
 * Boots a root volume whose init is a guest program, waits for its checks, then has the volume
 * itself checked from outside.
 */
#include "memory_disk.h"

TEST_F(memory_root, reads_and_writes_files)
{
    ext2_volume root = bare_root();
    root.kilobytes = 4 * KB;
    root.add_file("/etc/motd", "hello\n");
    root.add_directory("/tmp", 01777);
    root.add_program("/sbin/init", guest_program("ext2", "basics"));
    boot_with(root);
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    tool_result judged = check_volume();
    EXPECT_EQ(judged.status, 0) << judged.output;
}
