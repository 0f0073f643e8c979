// Scenarios that run one guest program as the command of the system's own init, on a card in the first
// slot, so that the guest is an ordinary process and not pid 1.
#pragma once

#include <support/scenario.h>

class process_root : public scenario {
protected:
    // Runs each time the guest has made a note, with the note's text, at the instruction that made it.
    std::function<void(const std::string& note)> on_note;
    // Adds to the guest's volume before it is used.
    std::function<void(ext2_volume& root)> on_root;

    void boot_guest(std::string_view name)
    {
        ext2_volume root = guest_root("process", name);
        if (on_root)
            on_root(root);
        use_disk(drive_slot::hdc, root);
        boot();
    }

    // Boots and runs the guest until its checks are done, then until init has powered the handheld off.
    void run_guest(std::string_view name, duration limit = 120s)
    {
        boot_guest(name);
        for (size_t seen = 0; !checks().done();) {
            ASSERT_TRUE(run_until([&] { return checks().notes().size() > seen || checks().done(); }, limit))
                << report();
            for (; seen < checks().notes().size(); seen++) {
                if (on_note)
                    on_note(checks().notes()[seen]);
            }
        }
        EXPECT_GT(checks().passed(), 0u);
        EXPECT_EQ(run_to_end(30s), ending::powered_off) << report();
    }
};
