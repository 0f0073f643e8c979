// `kavro run` takes the host's terminal for the serial line, and gives it back as it found it.
#include <support/scenario.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// What arrives on the terminal until the text shows, after `from`, or the host's seconds run out.
bool read_until(int fd, std::string& seen, std::string_view text, int seconds, size_t from = 0)
{
    for (int waited = 0; seen.find(text, from) == std::string::npos;) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) {
            if (++waited > seconds * 10)
                return false;
            continue;
        }
        char chunk[512];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        seen.append(chunk, n);
    }
    return true;
}

bool same_settings(const ::termios& a, const ::termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

// `kavro run` on the card, on a terminal of its own whose master side is left in `master`.
pid_t start_run(const fs::path& handheld, const fs::path& card, int& master)
{
    pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
        execl(handheld.c_str(), "handheld", "run", "--card", card.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

TEST(host_terminal, is_left_as_it_was_found)
{
    fs::path card = fs::temp_directory_path() / ("kavro-card-" + std::to_string(getpid()) + ".img");
    fs::path handheld = build_folder() / "handheld";
    int master = -1;
    pid_t child = start_run(handheld, card, master);
    ASSERT_GE(child, 0);
    ::termios before = {};
    ASSERT_EQ(tcgetattr(master, &before), 0);

    std::string seen;
    bool prompted = read_until(master, seen, "# ", 120);
    EXPECT_TRUE(prompted) << seen;
    ::termios during = {};
    tcgetattr(master, &during);
    EXPECT_FALSE(same_settings(before, during)) << "the line was not taken over";
    if (prompted)
        ASSERT_EQ(write(master, "poweroff\r", 9), 9);
    read_until(master, seen, "\x04never", 30);

    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ::termios after = {};
    ASSERT_EQ(tcgetattr(master, &after), 0);
    EXPECT_TRUE(same_settings(before, after));
    close(master);
    fs::remove(card);
}

// A session as a user has it: a second run on the same card is refused while the first runs, a shell that
// ends is followed by a new one, and what was written before poweroff reaches the terminal whole.
TEST(host_terminal, carries_a_session_to_its_last_byte)
{
    temporary_folder folder;
    fs::path card = folder.path() / "card.img";
    fs::path handheld = build_folder() / "handheld";
    int master = -1;
    pid_t child = start_run(handheld, card, master);
    ASSERT_GE(child, 0);
    std::string seen;
    ASSERT_TRUE(read_until(master, seen, "# ", 120)) << seen;

    tool_result second = run_tool({handheld, "run", "--card", card});
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.errors, "kavro: the card " + card.string() +
                                 " is in use by another run; give this one another with --card\n");
    tool_result beside = run_tool({handheld, "exec", "--disk", card, build_folder() / "root/bin/true"});
    EXPECT_EQ(beside.status, 2);
    EXPECT_EQ(beside.errors, "kavro: the disk " + card.string() +
                                 " is in use by another run; give this one another with --disk\n");

    auto type_and_see = [&](std::string_view typed, std::string_view expected) {
        size_t from = seen.size();
        EXPECT_EQ(write(master, typed.data(), typed.size()), ssize_t(typed.size()));
        return read_until(master, seen, expected, 20, from);
    };
    EXPECT_TRUE(type_and_see("exit\r", "# ")) << seen;
    EXPECT_TRUE(type_and_see("sleep 100\r", "sleep 100")) << seen;
    usleep(300'000);
    EXPECT_TRUE(type_and_see("\x03", "# ")) << seen;

    size_t listed = seen.size();
    ASSERT_EQ(write(master, "ls -l /bin; poweroff\r", 21), 21);
    read_until(master, seen, "\x04never", 60, listed);
    int status = -1;
    pid_t ended = 0;
    for (int waited = 0; ended == 0 && waited < 500; waited++, usleep(10'000))
        ended = waitpid(child, &status, WNOHANG);
    if (ended != child) {
        ADD_FAILURE() << "poweroff did not end the run\n" << seen;
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_EQ(status, 0);
    close(master);
    // The host's terminal adds a return of its own to each line.
    std::string listing = seen.substr(listed);
    std::erase(listing, '\r');
    for (const fs::directory_entry& entry : fs::directory_iterator(build_folder() / "root/bin")) {
        std::string name = entry.path().filename();
        std::string line =
            entry.is_symlink() ? " " + name + " -> " + fs::read_symlink(entry.path()).string() : " " + name;
        EXPECT_TRUE(listing.contains(line + "\n")) << line << "\n" << listing;
    }
    // The shell waits with poweroff for the end, and prompts no more.
    EXPECT_FALSE(listing.ends_with("# ")) << listing;
    tool_result judged = run_tool({"e2fsck", "-fn", card});
    EXPECT_EQ(judged.status, 0) << judged.output;
}

// Whether the run on the card ends within the host's seconds; gives its status.
std::optional<int> wait_for_end(pid_t child, int seconds)
{
    int status = -1;
    for (int waited = 0; waited < seconds * 100; waited++, usleep(10'000)) {
        if (waitpid(child, &status, WNOHANG) == child)
            return status;
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return std::nullopt;
}

// What was just written reached the card, and the card says that it is clean.
void expect_written_and_clean(const fs::path& card, std::string_view how)
{
    tool_result judged = run_tool({"e2fsck", "-fn", card});
    EXPECT_EQ(judged.status, 0) << how << "\n" << judged.output;
    tool_result header = run_tool({"dumpe2fs", "-h", card});
    EXPECT_TRUE(header.output.contains("Filesystem state:         clean\n")) << how << "\n" << header.output;
    tool_result made = run_tool({"debugfs", "-R", "stat /made", card});
    EXPECT_TRUE(made.output.contains("Type: directory")) << how << "\n" << made.output << made.errors;
}

// Closing the terminal, a kill and a reader of the output that goes each press the power switch: the
// handheld halts in order, with what was just written on the card and the card clean.
TEST(host_terminal, a_hang_up_a_kill_and_a_broken_pipe_halt_in_order)
{
    fs::path handheld = build_folder() / "handheld";
    for (int number : {SIGHUP, SIGTERM}) {
        temporary_folder folder;
        fs::path card = folder.path() / "card.img";
        int master = -1;
        pid_t child = start_run(handheld, card, master);
        ASSERT_GE(child, 0);
        std::string seen;
        ASSERT_TRUE(read_until(master, seen, "# ", 120)) << seen;
        size_t from = seen.size();
        ASSERT_EQ(write(master, "mkdir /made\r", 12), 12);
        ASSERT_TRUE(read_until(master, seen, "# ", 20, from)) << seen;
        if (number == SIGHUP)
            close(master); // the terminal is gone, and the handheld's session is hung up
        else
            kill(child, number);
        std::optional<int> status = wait_for_end(child, 30);
        ASSERT_TRUE(status) << strsignal(number) << ": the run did not end\n" << seen;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + number)
            << strsignal(number) << *status;
        if (number != SIGHUP)
            close(master);
        expect_written_and_clean(card, strsignal(number));
    }

    // `kavro run | head`: the terminal types, and the output goes to a pipe whose reader ends.
    temporary_folder folder;
    fs::path card = folder.path() / "card.img";
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    int master = -1;
    pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
        dup2(output[1], STDOUT_FILENO);
        close(output[0]);
        close(output[1]);
        execl(handheld.c_str(), "handheld", "run", "--card", card.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(output[1]);
    std::string seen;
    ASSERT_TRUE(read_until(output[0], seen, "# ", 120)) << seen;
    size_t from = seen.size();
    ASSERT_EQ(write(master, "mkdir /made\r", 12), 12);
    ASSERT_TRUE(read_until(output[0], seen, "# ", 20, from)) << seen;
    close(output[0]);
    ASSERT_EQ(write(master, "echo nobody reads this\r", 24), 24);
    std::optional<int> status = wait_for_end(child, 30);
    ASSERT_TRUE(status) << "a broken pipe: the run did not end\n" << seen;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGPIPE) << *status;
    close(master);
    expect_written_and_clean(card, "a broken pipe");
}

// `kavro exec` from a terminal: the program reads what is typed, until Ctrl-D; Ctrl-C ends the run in order.
TEST(host_terminal, exec_reads_what_is_typed_and_ctrl_c_ends_it)
{
    fs::path handheld = build_folder() / "handheld";
    auto start_exec = [&](const char* program, const char* argument, int& master) {
        fs::path path = build_folder() / "root/bin" / program;
        pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
        if (child == 0) {
            execl(handheld.c_str(), "handheld", "exec", "--timeout", "60", path.c_str(), argument,
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        return child;
    };
    int master = -1;
    pid_t child = start_exec("cat", nullptr, master);
    ASSERT_GE(child, 0);
    usleep(300'000);
    ASSERT_EQ(write(master, "typed\r", 6), 6);
    std::string seen;
    // The handheld's echo, and then cat's copy.
    EXPECT_TRUE(read_until(master, seen, "typed", 30) &&
                read_until(master, seen, "typed", 30, seen.find("typed") + 1))
        << seen;
    ASSERT_EQ(write(master, "\x04", 1), 1);
    std::optional<int> status = wait_for_end(child, 30);
    ASSERT_TRUE(status) << "Ctrl-D did not end cat\n" << seen;
    EXPECT_EQ(*status, 0) << seen;
    close(master);

    child = start_exec("sleep", "100", master);
    ASSERT_GE(child, 0);
    usleep(300'000);
    ASSERT_EQ(write(master, "\x03", 1), 1);
    status = wait_for_end(child, 30);
    ASSERT_TRUE(status) << "Ctrl-C did not end the run";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGINT) << *status;
    close(master);
}

} // namespace
