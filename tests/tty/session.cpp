// A new user at the serial line: a pipeline, a redirection, ^C, ^Z and fg, then poweroff. The volume
// is clean afterwards and the file is still there at the next boot.
#include <support/scenario.h>

#include <cstdlib>

namespace {

ext2_volume system_root()
{
    ext2_volume root = bare_root();
    root.add_tree(build_folder() / "root");
    return root;
}

class user_session : public scenario {
protected:
    // Types a line and waits for the next prompt after it.
    void enter(std::string_view line, duration limit = 10s)
    {
        size_t before = output().size();
        type(std::string(line) + "\r");
        ASSERT_TRUE(
            run_until([&] { return output().find("# ", before + line.size()) != std::string::npos; }, limit))
            << report();
    }

    std::string since(size_t from) const { return output().substr(from); }
};

// A second life of the same card, within the test that made it.
class next_boot : public user_session {
public:
    explicit next_boot(const fs::path& card) { use_disk(drive_slot::hdc, card); }
    void TestBody() override {}
    using user_session::enter;
    using user_session::since;
};

TEST_F(user_session, a_day_at_the_prompt)
{
    use_disk(drive_slot::hdc, system_root());
    boot();
    ASSERT_TRUE(run_until_output("# ", 60s)) << report();

    size_t mark = output().size();
    enter("echo hello from the line | cat > /note");
    enter("cat /note");
    EXPECT_NE(since(mark).find("hello from the line\r\n"), std::string::npos) << since(mark);

    // ^C ends the foreground job and the prompt comes back.
    type("sleep 100\r");
    run_for(300ms);
    mark = output().size();
    type("\x03");
    ASSERT_TRUE(run_until([&] { return since(mark).find("# ") != std::string::npos; }, 5s)) << report();

    // ^Z stops it; fg brings it back, and ^C ends it.
    type("sleep 100\r");
    run_for(300ms);
    mark = output().size();
    type("\x1a");
    ASSERT_TRUE(run_until([&] { return since(mark).find("# ") != std::string::npos; }, 5s)) << report();
    type("fg\r");
    run_for(300ms);
    mark = output().size();
    type("\x03");
    ASSERT_TRUE(run_until([&] { return since(mark).find("# ") != std::string::npos; }, 5s)) << report();

    type("poweroff\r");
    EXPECT_EQ(run_to_end(30s), ending::powered_off) << report();

    fs::path card = disk_file(drive_slot::hdc);
    std::string judge = "e2fsck -fn " + card.string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(judge.c_str()), 0) << "e2fsck finds the volume unclean";

    next_boot again(card);
    again.boot();
    ASSERT_TRUE(again.run_until_output("# ", 60s)) << again.report();
    mark = again.output().size();
    again.enter("cat /note");
    EXPECT_NE(again.since(mark).find("hello from the line\r\n"), std::string::npos) << again.since(mark);
}

} // namespace
