// The debugger stub, judged by gdb-multiarch itself: a breakpoint, the source line and the calls that led
// there, a variable, and a detach after which the program runs to its end; and the kernel's own source.
#include <board/host/gdb_stub.h>
#include <support/scenario.h>

#include <arpa/inet.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs gdb-multiarch in batch mode against the stub, beside the machine, which the caller runs.
class debugger_session {
public:
    debugger_session(const gdb_stub& stub, const fs::path& image, const std::vector<std::string>& commands)
        : port_(stub.port()), thread_([this, image, commands] {
              std::vector<std::string> words = {"gdb-multiarch",
                                                "-nx",
                                                "-batch",
                                                "-ex",
                                                "set confirm off",
                                                "-ex",
                                                format("target remote 127.0.0.1:%u", port_)};
              for (const std::string& command : commands)
                  words.insert(words.end(), {"-ex", command});
              words.push_back(image);
              result_ = run_tool(words);
              release_the_machine();
          })
    {}

    // What gdb said, once it has finished.
    const tool_result& result()
    {
        if (thread_.joinable())
            thread_.join();
        return result_;
    }

    ~debugger_session() { result(); }

private:
    // A debugger that never came leaves the stub waiting for a connection: one that hangs up at once ends
    // the wait.
    void release_the_machine() const
    {
        int knock = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{
            .sin_family = AF_INET, .sin_port = htons(port_), .sin_addr = {htonl(INADDR_LOOPBACK)}};
        // NOLINTNEXTLINE(bugprone-unused-return-value): a knock that finds no listener has nothing to release
        connect(knock, reinterpret_cast<sockaddr*>(&address), sizeof address);
        close(knock);
    }

    u16 port_;
    tool_result result_;
    std::thread thread_;
};

TEST_F(scenario, gdb_stops_at_a_breakpoint_and_shows_the_source)
{
    fs::path program = build_folder() / "tests/board/bare/workload.elf";
    boot(program, "rounds=1");
    gdb_stub stub(handheld(), view(), 0);
    debugger_session gdb(stub, program,
                         {"break workload::sort", "continue", "backtrace", "print workload::items",
                          "info registers pc", "detach"});
    bool finished = run_until_checks_done(30s);
    const tool_result& debugged = gdb.result();
    ASSERT_TRUE(finished) << debugged.output << debugged.errors;
    EXPECT_EQ(checks().done(), 0);

    const std::string& said = debugged.output;
    EXPECT_TRUE(said.contains("Breakpoint 1, workload::sort")) << said << debugged.errors;
    EXPECT_TRUE(said.contains("workload.h:")) << said;
    EXPECT_TRUE(said.contains("workload::run")) << said; // the caller, in the backtrace
    EXPECT_TRUE(said.contains("= 4096")) << said;
    EXPECT_TRUE(said.contains("pc")) << said;
}

// A breakpoint early in the kernel's start shows its source; a kill cuts the power.
TEST_F(scenario, gdb_shows_the_kernels_source)
{
    boot(kernel_image());
    gdb_stub stub(handheld(), view(), 0);
    debugger_session gdb(stub, kernel_image(), {"break kernel_boot", "continue", "backtrace 2", "kill"});
    ending how = run_to_end(10s);
    const tool_result& debugged = gdb.result();
    EXPECT_EQ(how, ending::power_cut) << debugged.output << debugged.errors;
    EXPECT_TRUE(debugged.output.contains("Breakpoint 1, kernel_boot")) << debugged.output << debugged.errors;
    EXPECT_TRUE(debugged.output.contains("start.cpp:")) << debugged.output;
}

} // namespace
