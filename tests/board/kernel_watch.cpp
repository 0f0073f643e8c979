// The board's watch on a kernel: its log, its crashes with their backtraces, and its two checks, on a
// bare-metal program that has a kernel's symbols.
#include <support/scenario.h>

namespace {

class kernel_watch : public scenario {
public:
    ending run_with(const char* option)
    {
        boot(build_folder() / "tests/board/bare/kernel_watch.elf", option);
        checks().on_failure = nullptr; // these runs end before their checks do
        return run_to_end(20s);
    }
};

TEST_F(kernel_watch, reads_the_log_ring)
{
    EXPECT_EQ(run_with(""), ending::powered_off);
    EXPECT_EQ(log(), "<6>Kavro pretends to boot\n<6>Freeing unused kernel memory: 4k freed\n");
}

TEST_F(kernel_watch, each_crash_ends_the_run_with_a_backtrace)
{
    struct row {
        const char* option;
        ending expected;
        const char* innermost; // a function that the backtrace must show
    };
    const row rows[] = {
        {"panic", ending::panic, "panic"},
        {"oops", ending::oops, "kernel_oops"},
        {"stack", ending::stack_overflow, "deep"},
        {"freed", ending::freed_code, "boot_only_work"},
        {"hang", ending::hang, "main"},
    };
    for (const row& each : rows) {
        struct one : kernel_watch {
            void TestBody() override {}
        } run;
        EXPECT_EQ(run.run_with(each.option), each.expected) << each.option;
        std::string report = run.report();
        EXPECT_TRUE(report.contains(each.innermost)) << each.option << "\n" << report;
        EXPECT_TRUE(report.contains("kernel_watch.cpp:")) << each.option << "\n" << report; // source lines
        EXPECT_LT(run.now(), 15s) << each.option;
    }
}

TEST_F(kernel_watch, a_panic_is_reported_from_the_call)
{
    EXPECT_EQ(run_with("panic"), ending::panic);
    EXPECT_TRUE(log().contains("Kernel panic: nothing left to try"));
    std::string text = report();
    size_t panic_line = text.find("panic");
    size_t main_line = text.find("main");
    ASSERT_NE(panic_line, std::string::npos) << text;
    ASSERT_NE(main_line, std::string::npos) << text;
    EXPECT_LT(panic_line, main_line) << text; // innermost first
}

} // namespace

namespace {

// A test driver linked into the kernel reports from kernel mode the same way.
TEST_F(scenario, a_test_driver_reports_from_the_kernel)
{
    ext2_volume root = bare_root();
    root.kilobytes = 2 * KB;
    use_disk(drive_slot::hdc, root);
    boot(driver_image("board", "reports"));
    std::vector<check_failure> failures;
    checks().on_failure = [&](const check_failure& failure) { failures.push_back(failure); };
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_EQ(checks().done(), 3);
    EXPECT_EQ(checks().passed(), 1u);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].file, "tests/board/drivers/reports.cpp");
    EXPECT_EQ(failures[0].line, 11u);
    EXPECT_EQ(checks().notes(), std::vector<std::string>{"from the kernel 41 (0x29)"});
}

} // namespace
