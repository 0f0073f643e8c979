// Scenarios that run one guest program as the command of the system's own init, with /proc mounted.
#pragma once

#include <support/scenario.h>

class proc_root : public scenario {
protected:
    void boot_guest(std::string_view name, std::string_view options = {})
    {
        use_disk(drive_slot::hdc, guest_root("proc", name));
        boot(kernel_image(), options);
    }

    void run_guest(std::string_view name, std::string_view options = {}, duration limit = 120s)
    {
        boot_guest(name, options);
        ASSERT_TRUE(run_until_checks_done(limit)) << report();
        EXPECT_GT(checks().passed(), 0u);
        EXPECT_EQ(run_to_end(30s), ending::powered_off) << report();
    }
};
