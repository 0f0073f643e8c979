// The debugger stub, judged by gdb-multiarch itself: a breakpoint, the source line and the calls that led
// there, a variable, and a detach after which the program runs to its end.
#include <board/host/gdb_stub.h>
#include <support/scenario.h>

#include <thread>

namespace {

TEST_F(scenario, gdb_stops_at_a_breakpoint_and_shows_the_source)
{
    fs::path program = build_folder() / "tests/board/bare/workload.elf";
    boot(program, "rounds=1");
    gdb_stub stub(handheld(), view(), 0);

    tool_result debugged;
    std::thread debugger([&] {
        debugged = run_tool({"gdb-multiarch",
                             "-nx",
                             "-batch",
                             "-ex",
                             "set confirm off",
                             "-ex",
                             format("target remote 127.0.0.1:%u", stub.port()),
                             "-ex",
                             "break workload::sort",
                             "-ex",
                             "continue",
                             "-ex",
                             "backtrace",
                             "-ex",
                             "print workload::items",
                             "-ex",
                             "info registers pc",
                             "-ex",
                             "detach",
                             program});
    });
    bool finished = run_until_checks_done(30s);
    debugger.join();
    ASSERT_TRUE(finished) << debugged.output << debugged.errors;
    EXPECT_EQ(checks().done(), 0);

    const std::string& said = debugged.output;
    EXPECT_TRUE(said.contains("Breakpoint 1, workload::sort")) << said << debugged.errors;
    EXPECT_TRUE(said.contains("workload.h:")) << said;
    EXPECT_TRUE(said.contains("workload::run")) << said; // the caller, in the backtrace
    EXPECT_TRUE(said.contains("= 4096")) << said;
    EXPECT_TRUE(said.contains("pc")) << said;
}

} // namespace

namespace {

// The same for the kernel: a breakpoint early in its start, with the kernel's own source, and a kill that
// cuts the power.
TEST_F(scenario, gdb_shows_the_kernels_source)
{
    boot(kernel_image());
    gdb_stub stub(handheld(), view(), 0);
    tool_result debugged;
    std::thread debugger([&] {
        debugged = run_tool({"gdb-multiarch", "-nx", "-batch", "-ex", "set confirm off", "-ex",
                             format("target remote 127.0.0.1:%u", stub.port()), "-ex", "break kernel_boot",
                             "-ex", "continue", "-ex", "backtrace 2", "-ex", "kill", kernel_image()});
    });
    ending how = run_to_end(10s);
    debugger.join();
    EXPECT_EQ(how, ending::power_cut) << debugged.output << debugged.errors;
    EXPECT_TRUE(debugged.output.contains("Breakpoint 1, kernel_boot")) << debugged.output << debugged.errors;
    EXPECT_TRUE(debugged.output.contains("start.cpp:")) << debugged.output;
}

} // namespace
