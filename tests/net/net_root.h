// Scenarios that run one guest program as the command of the system's init, and afterwards find the
// kernel's sockets, socks and buffer heads where they began.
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
        root.add_program("/exec/at_rest", guest_program("net", "at_rest"));
        root.add_program("/exec/guest", guest_program(guest_folder, name));
        root.add_file("/etc/exec", exec_words({"/exec/at_rest", "/exec/guest"}));
        use_disk(drive_slot::hdc, root);
        boot();
        long heads_at_start = heads_outside_pool("buffer heads at start", 30s);
        ASSERT_TRUE(run_until_checks_done(limit)) << report();
        EXPECT_GT(checks().passed(), 0u);
        EXPECT_TRUE(checks().failures().empty()) << report();
        std::printf("%u checks passed\n", checks().passed());
        EXPECT_EQ(view().read<s32>("sockets_in_use"), 0) << report();
        EXPECT_EQ(view().read<s32>("unix_sock_count"), 0) << report();
        EXPECT_EQ(heads_outside_pool("buffer heads at rest", 30s), heads_at_start) << report();
        EXPECT_EQ(run_to_end(30s), ending::powered_off) << report();
        EXPECT_FALSE(log().contains("assertion")) << report();
    }

    // The value of the last note that begins with the text, or -1.
    long note_value(std::string_view text)
    {
        const std::vector<std::string>& notes = checks().notes();
        for (auto note = notes.rbegin(); note != notes.rend(); ++note)
            if (note->starts_with(text))
                return std::stol(note->substr(text.size()));
        return -1;
    }

private:
    // The guest's wrapper notes the slab's count of heads, then holds still while the pool is read.
    long heads_outside_pool(std::string_view note, duration limit)
    {
        if (!run_until([&] { return note_value(note) >= 0; }, limit)) {
            ADD_FAILURE() << "no note \"" << note << "\"\n" << report();
            return -1;
        }
        return note_value(note) - view().read<s32>("skb_head_pool_length");
    }
};
