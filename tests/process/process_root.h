// Scenarios that run one guest program as the command of the system's own init, on a card in the first
// slot, so that the guest is an ordinary process and not pid 1.
#pragma once

#include <support/scenario.h>

class process_root : public scenario {
protected:
    // Boots and runs the guest until its checks are done, then until init has powered the handheld off.
    void run_guest(std::string_view name, duration limit = 120s)
    {
        ext2_volume root = bare_root();
        root.kilobytes = 8 * KB;
        root.add_directory("/tmp", 01777);
        root.add_program("/sbin/init", build_folder() / "root/sbin/init");
        root.add_program("/exec/guest", guest_program("process", name));
        root.add_file("/etc/exec", std::string("/exec/guest") + '\0');
        use_disk(drive_slot::hdc, root);
        boot();
        ASSERT_TRUE(run_until_checks_done(limit)) << report();
        EXPECT_GT(checks().passed(), 0u);
        EXPECT_EQ(run_to_end(30s), ending::powered_off) << report();
    }
};
