// The debugger stub, judged by gdb-multiarch itself: a breakpoint, the source line and the calls that led
// there, a variable, and a detach after which the program runs to its end; and the kernel's own source.
#include <board/host/gdb_stub.h>
#include <support/scenario.h>

#include <arpa/inet.h>
#include <cstdio>
#include <regex>
#include <sys/wait.h>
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

// The README's session with the debugger, run as it runs it on `kavro boot --gdb`: every source line that its
// transcript shows is where the debugger stops in this tree.
TEST(readme, the_debugger_transcript_holds_for_this_tree)
{
    std::string readme = read_file(source_folder() / "README.md");
    size_t start = readme.find("$ ./kavro boot --gdb ");
    ASSERT_NE(start, std::string::npos) << "README.md no longer shows its session with the debugger";
    std::string transcript = readme.substr(start, readme.find("```", start) - start);
    static const std::regex shown_line(R"re( at (\.\./[^ \n]+:[0-9]+))re");
    std::vector<std::string> lines;
    for (std::sregex_iterator each(transcript.begin(), transcript.end(), shown_line), end; each != end;
         ++each)
        lines.push_back((*each)[1]);
    ASSERT_FALSE(lines.empty()) << transcript;

    // The board says on which port it waits, having been given any free one.
    int said[2];
    ASSERT_EQ(pipe(said), 0);
    pid_t board = fork();
    if (board == 0) {
        dup2(said[1], STDERR_FILENO);
        close(said[0]);
        fs::path handheld = build_folder() / "handheld";
        execl(handheld.c_str(), "handheld", "boot", "--gdb", "0", "--timeout", "60", nullptr);
        _exit(127);
    }
    close(said[1]);
    FILE* board_errors = fdopen(said[0], "r");
    unsigned port = 0;
    char line[256];
    while (port == 0 && std::fgets(line, sizeof line, board_errors))
        std::sscanf(line, "kavro: waiting for the debugger on 127.0.0.1:%u", &port);
    ASSERT_NE(port, 0u);
    tool_result debugged = run_tool({"gdb-multiarch", "-nx", "-batch", "-ex", "set confirm off", "-ex",
                                     format("target remote :%u", port), "-ex", "break sys_mount", "-ex",
                                     "continue", "-ex", "bt 4", "-ex", "kill", kernel_image()});
    int status = 0;
    waitpid(board, &status, 0);
    std::fclose(board_errors);
    for (const std::string& shown : lines)
        EXPECT_TRUE(debugged.output.contains(" at " + shown + "\n")) << shown << "\n" << debugged.output;
}

} // namespace
