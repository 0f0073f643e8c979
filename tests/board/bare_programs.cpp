// The board's own checks: bare-metal programs that exercise the processor and the units without a kernel.
#include <support/scenario.h>

namespace {

fs::path bare_program(std::string_view name)
{
    return build_folder() / "tests/board/bare" / (std::string(name) + ".elf");
}

class bare_metal : public scenario {
protected:
    // Boots the program and runs it to its end, which is a clean power-off.
    void run_program(std::string_view name, duration limit = 10s)
    {
        boot(bare_program(name));
        ASSERT_TRUE(run_until_checks_done(limit)) << report();
        EXPECT_EQ(run_to_end(1ms), ending::powered_off);
    }
};

TEST_F(bare_metal, reports_reach_the_scenario)
{
    boot(bare_program("reports"));
    std::vector<check_failure> failures;
    checks().on_failure = [&](const check_failure& failure) { failures.push_back(failure); };
    ASSERT_TRUE(run_until_checks_done(1s));
    EXPECT_EQ(checks().passed(), 2u);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].file, "tests/board/bare/reports.cpp");
    EXPECT_EQ(failures[0].line, 9u);
    EXPECT_EQ(failures[0].message, "answer == 42 failed: 41 (0x29) against 42 (0x2a)");
    EXPECT_EQ(checks().notes(), std::vector<std::string>{"the answer 41 (0x29)"});
    EXPECT_EQ(checks().done(), 7);
    EXPECT_EQ(run_to_end(1ms), ending::powered_off);
}

TEST_F(bare_metal, serial_output)
{
    run_program("serial_output");
    EXPECT_EQ(output(), "hello from the board\r\n");
    EXPECT_EQ(checks().done(), 0);
}

TEST_F(bare_metal, instructions)
{
    run_program("instructions");
    EXPECT_GT(checks().passed(), 50u);
}

TEST_F(bare_metal, exceptions)
{
    boot(bare_program("exceptions"));
    handheld().set_bus_error({0x01f00000, 0x01f01000});
    ASSERT_TRUE(run_until_checks_done(1s));
    EXPECT_GT(checks().passed(), 300u);
}

} // namespace
