// Scenarios that run one guest program as the command of the system's init, and afterwards find the
// kernel's count of sockets where it began.
#pragma once

#include <support/scenario.h>

class net_root : public scenario {
protected:
    // The folder under tests/ whose guest programs the scenarios run.
    std::string_view guest_folder = "net";

    void run_guest(std::string_view name, duration limit = 120s)
    {
        ext2_volume root = bare_root();
        root.kilobytes = 8 * KB;
        root.add_directory("/tmp", 01777);
        root.add_directory("/proc", 0555);
        root.add_program("/sbin/init", build_folder() / "root/sbin/init");
        root.add_program("/exec/guest", guest_program(guest_folder, name));
        root.add_file("/etc/exec", std::string("/exec/guest") + '\0');
        use_disk(drive_slot::hdc, root);
        boot();
        ASSERT_TRUE(run_until_checks_done(limit)) << report();
        EXPECT_GT(checks().passed(), 0u);
        EXPECT_TRUE(checks().failures().empty()) << report();
        std::printf("%u checks passed\n", checks().passed());
        EXPECT_EQ(view().read<s32>("sockets_in_use"), 0) << report();
        EXPECT_EQ(view().read<s32>("unix_sock_count"), 0) << report();
        EXPECT_EQ(run_to_end(30s), ending::powered_off) << report();
        EXPECT_FALSE(log().contains("assertion")) << report();
    }
};
