// The handheld command behind kavro run, exec and boot: what it says and answers when it cannot start,
// and the end of a run with --stats.
#include <support/scenario.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <regex>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string handheld_command()
{
    return build_folder() / "handheld";
}

TEST(command, refuses_what_it_cannot_run_with_one_line_and_status_2)
{
    temporary_folder folder;
    fs::path disk = folder.path() / "disk.img", damaged = folder.path() / "damaged",
             cut = folder.path() / "cut", tiny = folder.path() / "tiny.img",
             ragged = folder.path() / "ragged.img";
    std::string disk_bytes(64 * KB, '\x5a');
    write_file(disk, disk_bytes);
    write_file(tiny, std::string(100, '\0'));
    write_file(ragged, std::string(64 * KB + 100, '\0'));
    fs::path program = build_folder() / "root/bin/true";
    write_file(damaged, "not a program at all");
    write_file(cut, std::string("\x7f"
                                "ELF\x01\x01\x01",
                                7));
    auto since = fs::last_write_time(disk);

    const std::vector<std::vector<std::string>> refused = {
        {"exec", "--bogus", "x"},
        {"exec", "--mem", "100", damaged},
        {"exec", "--disk", disk, folder.path() / "missing"},
        {"exec", "--disk", disk, damaged},
        {"exec", "--disk", disk, cut},
        {"exec", "--disk", folder.path() / "missing.img", damaged},
        {"run", "--disk", disk, "--kernel", damaged},
        {"boot", "--disk", disk, "--kernel", folder.path() / "missing"},
        {"boot", "--timeout", "x"},
        {"boot", "--timeout", "0"},
        {"boot", "--trace", "-5"},
        {"exec", "--disk", tiny, program},
        {"exec", "--disk", ragged, program},
        {"run", "--card", tiny},
        {"run", "--card", ragged},
        {"run", "--card", disk, "--disk", disk},
        {"run", "--card", disk, "--capture", folder.path() / "frames.pcap"},
        {"exec", "--serial-peer", folder.path() / "no-such-peer", build_folder() / "root/bin/true"},
        {"exec", "--fail-write", "4-5-6", program},
        {"exec", "--fail-write", "9-3", program},
        {"exec"},
        {},
    };
    for (std::vector<std::string> words : refused) {
        words.insert(words.begin(), handheld_command());
        tool_result result = run_tool(words);
        std::string shown;
        for (const std::string& word : words)
            shown += word + " ";
        EXPECT_EQ(result.status, 2) << shown;
        EXPECT_EQ(std::ranges::count(result.errors, '\n'), 1) << shown << result.errors;
        EXPECT_TRUE(result.errors.starts_with("kavro: ")) << shown << result.errors;
        EXPECT_EQ(result.output, "") << shown;
    }
    EXPECT_EQ(read_file(disk), disk_bytes);
    EXPECT_EQ(fs::last_write_time(disk), since);
    EXPECT_FALSE(fs::exists(folder.path() / "frames.pcap"));
}

// An image that another run holds, as its card or its disk, is refused as a disk too, and the image is left
// alone: two kernels on one volume would damage it.
TEST(command, an_image_in_use_by_another_run_is_refused)
{
    temporary_folder folder;
    fs::path image = folder.path() / "held.img";
    std::string bytes(64 * KB, '\0');
    write_file(image, bytes);
    int other_run = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other_run, 0);
    ASSERT_EQ(flock(other_run, LOCK_EX), 0);
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"exec", "--disk", image, build_folder() / "root/bin/true"}, "disk"},
        {{"boot", "--disk", image, "--timeout", "1"}, "disk"},
        {{"run", "--card", image}, "card"},
    };
    for (auto [words, role] : refused) {
        words.insert(words.begin(), handheld_command());
        tool_result result = run_tool(words);
        EXPECT_EQ(result.status, 2) << words[1];
        EXPECT_EQ(result.errors, "kavro: the " + role + " " + image.string() +
                                     " is in use by another run; give this one another with --" + role +
                                     "\n");
    }
    close(other_run);
    EXPECT_EQ(read_file(image), bytes);
}

// The soak command's own options are judged before anything is built or run.
TEST(command, soak_refuses_bad_options_with_one_line_and_status_2)
{
    const std::vector<std::vector<std::string>> refused = {
        {"--minutes", "abc", "files"},
        {"--minutes"},
        {"--minutes", "0"},
        {"--jobs", "x"},
        {"--seed"},
        {"--bogus"},
        {"nosuch"},
    };
    for (std::vector<std::string> words : refused) {
        std::string shown;
        for (const std::string& word : words)
            shown += word + " ";
        words.insert(words.begin(), {source_folder() / "kavro", "soak"});
        tool_result result = run_tool(words);
        EXPECT_EQ(result.status, 2) << shown;
        EXPECT_EQ(std::ranges::count(result.errors, '\n'), 1) << shown << result.errors;
        EXPECT_TRUE(result.errors.starts_with("kavro: ")) << shown << result.errors;
        EXPECT_EQ(result.output, "") << shown;
    }
}

// So are the bench command's, before it measures anything; --help gives its usage.
TEST(command, bench_refuses_what_it_cannot_do_with_one_line_and_status_2)
{
    fs::path bench = build_folder() / "bench/bench";
    for (std::string word : {"--bogus", "no such cost", "-x"}) {
        tool_result result = run_tool({bench, "--counted", word});
        EXPECT_EQ(result.status, 2) << word;
        EXPECT_EQ(std::ranges::count(result.errors, '\n'), 1) << word << result.errors;
        EXPECT_TRUE(result.errors.starts_with("kavro: bench: ")) << word << result.errors;
        EXPECT_EQ(result.output, "") << word;
    }
    tool_result help = run_tool({bench, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.output.starts_with("usage: kavro bench")) << help.output;
}

// A display that cannot be reached leaves the run without a window, and says so.
TEST(command, a_window_without_its_display_says_so)
{
    tool_result result = run_tool({"env", "-u", "WAYLAND_DISPLAY", "-u", "SDL_VIDEODRIVER", "DISPLAY=:97",
                                   handheld_command(), "boot", "--window", "--timeout", "0.01"});
    EXPECT_EQ(result.status, 124);
    EXPECT_TRUE(
        result.errors.contains("kavro: cannot open the display :97 for the window; running without it\n"))
        << result.errors;
}

TEST(command, help_lists_the_options)
{
    tool_result result = run_tool({handheld_command(), "exec", "--help"});
    EXPECT_EQ(result.status, 0);
    for (const char* option : {"--mem", "--disk", "--append", "--log", "--stats", "--gdb", "--timeout"})
        EXPECT_TRUE(result.output.contains(option)) << option;
}

// A run cut short by its time-out says so with 124, and --stats has the last word.
TEST(command, a_time_out_gives_124_and_stats_come_last)
{
    tool_result result = run_tool({handheld_command(), "boot", "--timeout", "0.02", "--stats"});
    EXPECT_EQ(result.status, 124);
    size_t last_line = result.errors.rfind('\n', result.errors.size() - 2);
    std::string last = result.errors.substr(last_line + 1);
    ASSERT_TRUE(last.starts_with("instructions: ")) << result.errors;
    u64 executed = std::stoull(last.substr(14));
    EXPECT_GT(executed, 0u);
    EXPECT_LE(executed, 400'000u); // 20 ms at 50 ns an instruction, less what standby skipped
}

} // namespace

namespace {

// An image that would lie under the loader's arguments is refused rather than overwritten.
TEST(loader, refuses_an_image_over_its_arguments)
{
    temporary_folder folder;
    std::string bytes = read_file(build_folder() / "tests/board/bare/reports.elf");
    u32 table, place = 0x80000800;
    std::memcpy(&table, &bytes[0x1c], 4);
    std::memcpy(&bytes[table + 32 + 8], &place, 4); // the second segment's address
    fs::path moved = folder.path() / "moved.elf";
    write_file(moved, bytes);
    elf_file image(moved);
    machine handheld;
    EXPECT_THROW(handheld.load(image), std::runtime_error);
}

} // namespace

namespace {

// A program's own status comes back from the handheld.
TEST(command, exec_gives_the_programs_status)
{
    for (auto [program, status] : {std::pair{"true", 0}, {"false", 1}}) {
        fs::path file = build_folder() / "root/bin" / program;
        if (!fs::exists(file))
            GTEST_SKIP() << file << " is not built";
        tool_result result = run_tool({handheld_command(), "exec", "--timeout", "60", file});
        EXPECT_EQ(result.status, status) << program << "\n" << result.errors;
        // Each failing range is one word, so the program still follows them; these sectors lie past
        // whatever the run writes.
        tool_result failing = run_tool({handheld_command(), "exec", "--timeout", "60", "--fail-write",
                                        "60000", "--fail-write", "60001-60100", file});
        EXPECT_EQ(failing.status, status) << program << "\n" << failing.errors;
    }
}

// The program gets every argument as given, quotes and redirections included, up to the handheld's limit
// of its command line; past it the command says where the limit is.
TEST(command, exec_passes_every_argument_or_says_where_the_limit_is)
{
    fs::path shell = build_folder() / "root/bin/sh";
    if (!fs::exists(shell))
        GTEST_SKIP() << shell << " is not built";
    std::vector<std::string> words = {handheld_command(),  "exec", "--timeout", "60", shell, "-c",
                                      "echo $# \"$1\" $9", "sh"};
    words.push_back("it's a \"word\"; with $HOME and < > | & \\ in it");
    for (int number = 2; number <= 59; number++)
        words.push_back(std::to_string(number));
    tool_result all = run_tool(words);
    EXPECT_EQ(all.status, 0) << all.errors;
    EXPECT_EQ(all.output, "59 it's a \"word\"; with $HOME and < > | & \\ in it 9\n") << all.errors;

    std::string long_word(3000, 'x');
    tool_result redirected = run_tool({handheld_command(), "exec", "--timeout", "60", shell, "-c",
                                       "echo " + long_word + " > /tmp/f; cat /tmp/f"});
    EXPECT_EQ(redirected.output, long_word + "\n") << redirected.errors;

    for (size_t more : {100, 0}) {
        std::vector<std::string> over = {handheld_command(), "exec", shell, "-c", "echo $#"};
        for (size_t number = 0; number < more; number++)
            over.push_back(std::to_string(number));
        if (more == 0)
            over.push_back(std::string(5000, 'y'));
        tool_result refused = run_tool(over);
        EXPECT_EQ(refused.status, 2) << more;
        EXPECT_EQ(std::ranges::count(refused.errors, '\n'), 1) << refused.errors;
        EXPECT_TRUE(refused.errors.starts_with("kavro: exec: the handheld takes at most ")) << refused.errors;
        EXPECT_EQ(refused.output, "");
    }
}

// What the host gives as standard input reaches the program, which then sees its end; what the program
// writes reaches the command's standard output and standard error, apart and byte for byte.
TEST(command, exec_gives_the_program_the_hosts_standard_files)
{
    fs::path cat = build_folder() / "root/bin/cat";
    fs::path shell = build_folder() / "root/bin/sh";
    if (!fs::exists(cat) || !fs::exists(shell))
        GTEST_SKIP() << cat << " is not built";
    std::string input = "one\ntwo, with\ta tab\n\x04 and no line end";
    tool_result result = run_tool({handheld_command(), "exec", "--timeout", "60", cat}, input);
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.output, input) << result.errors;

    // Every byte value, and lines long and short, through a pipe.
    std::string bytes;
    for (int round = 0; round < 1200; round++) {
        for (int value = 0; value < 256; value++)
            bytes += char(value);
        bytes += std::string(size_t(round % 97), '\n');
    }
    tool_result piped = run_tool({handheld_command(), "exec", "--timeout", "60", cat}, bytes);
    EXPECT_EQ(piped.status, 0) << piped.errors;
    EXPECT_EQ(piped.output.size(), bytes.size());
    EXPECT_TRUE(piped.output == bytes);

    tool_result apart = run_tool({handheld_command(), "exec", "--timeout", "60", shell, "-c",
                                  "echo to output; echo to errors >&2; cat /nowhere; exit 3"});
    EXPECT_EQ(apart.status, 3) << apart.errors;
    EXPECT_EQ(apart.output, "to output\n");
    EXPECT_EQ(apart.errors, "to errors\ncat: /nowhere: No such file or directory\n");

    tool_result nothing = run_tool({handheld_command(), "exec", "--timeout", "60", cat});
    EXPECT_EQ(nothing.status, 0) << nothing.errors;
    EXPECT_EQ(nothing.output, "");
}

// SIGTERM presses the power switch; a handheld whose program reads the switch does not halt, and is cut off
// after the grace, with a word about it.
TEST(command, a_kill_presses_the_power_switch_and_the_power_is_cut_after_a_grace)
{
    fs::path shell = build_folder() / "root/bin/sh";
    if (!fs::exists(shell))
        GTEST_SKIP() << shell << " is not built";
    int output[2], errors[2];
    ASSERT_EQ(pipe(output), 0);
    ASSERT_EQ(pipe(errors), 0);
    pid_t child = fork();
    if (child == 0) {
        int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        dup2(errors[1], STDERR_FILENO);
        std::string handheld = handheld_command();
        execl(handheld.c_str(), "handheld", "exec", "--timeout", "600", shell.c_str(), "-c",
              "echo ready > /dev/ttyS0; cat /dev/buttons", nullptr);
        _exit(127);
    }
    close(output[1]);
    close(errors[1]);
    // The serial line is the console, which goes to standard error while the program's output has a file.
    std::string seen;
    char chunk[256];
    while (!seen.contains("ready")) {
        ssize_t count = read(errors[0], chunk, sizeof chunk);
        ASSERT_GT(count, 0) << seen;
        seen.append(chunk, count);
    }
    kill(child, SIGTERM);
    std::string said;
    while (ssize_t count = read(errors[0], chunk, sizeof chunk)) {
        if (count < 0)
            break;
        said.append(chunk, count);
    }
    int status = -1;
    waitpid(child, &status, 0);
    close(output[0]);
    close(errors[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
    EXPECT_TRUE(
        said.ends_with("kavro: the handheld did not halt within 10 s of the power switch; its power is "
                       "cut\n"))
        << said;
}

// A run that ends with a volume of its disk still mounted says so, and how to check it: here the program
// reads the power switch, so the time-out's press does not halt the handheld and its power is cut.
TEST(command, a_disk_left_not_clean_is_named)
{
    temporary_folder folder;
    fs::path disk = folder.path() / "disk.img";
    fs::path shell = build_folder() / "root/bin/sh";
    if (!fs::exists(shell))
        GTEST_SKIP() << shell << " is not built";
    ASSERT_EQ(run_tool({"mke2fs", "-q", "-t", "ext2", "-I", "128", disk, "8M"}).status, 0);
    tool_result result = run_tool({handheld_command(), "exec", "--timeout", "10", "--disk", disk, shell, "-c",
                                   "mount -t ext2 /dev/hda /mnt; cat /dev/buttons"});
    EXPECT_EQ(result.status, 124);
    EXPECT_TRUE(result.errors.contains("kavro: the disk " + disk.string() +
                                       " was left not clean; check it with e2fsck -fy " + disk.string() +
                                       "\n"))
        << result.errors;
}

// A time-out counts from the program's start, not from power-on, and ends a program that runs on with
// what it wrote so far kept; one that ended in time keeps its status even if the shutdown runs past it.
TEST(command, a_time_out_counts_from_the_programs_start)
{
    fs::path shell = build_folder() / "root/bin/sh";
    if (!fs::exists(shell))
        GTEST_SKIP() << shell << " is not built";
    tool_result in_time =
        run_tool({handheld_command(), "exec", "--timeout", "2.5", shell, "-c", "sleep 2; echo two; exit 7"});
    EXPECT_EQ(in_time.status, 7) << in_time.errors;
    EXPECT_EQ(in_time.output, "two\n");
    tool_result ended = run_tool(
        {handheld_command(), "exec", "--timeout", "1", shell, "-c", "echo before; sleep 10; echo after"});
    EXPECT_EQ(ended.status, 124) << ended.errors;
    EXPECT_EQ(ended.output, "before\n");
    EXPECT_TRUE(ended.errors.contains("kavro: the time-out of 1 s ended the program\n")) << ended.errors;
}

// Init runs the program itself, as its child, whatever the program's input is.
TEST(command, exec_runs_the_program_as_inits_child)
{
    fs::path ps = build_folder() / "root/bin/ps";
    if (!fs::exists(ps))
        GTEST_SKIP() << ps << " is not built";
    for (std::string input : {"", "some input\n"}) {
        tool_result result = run_tool({handheld_command(), "exec", "--timeout", "60", ps}, input);
        EXPECT_EQ(result.status, 0) << result.errors;
        EXPECT_TRUE(std::regex_search(result.output, std::regex("\n +[0-9]+ +1 R ps\n"))) << result.output;
        EXPECT_FALSE(result.output.contains(" sh\n")) << result.output;
    }
}

// A boot left to run without a time-out keeps the host's time once the handheld idles, instead of
// spinning a host core.
TEST(command, an_idle_board_idles_the_host)
{
    constexpr auto watched = std::chrono::seconds(4);
    pid_t child = fork();
    if (child == 0) {
        int nothing = open("/dev/null", O_RDWR);
        dup2(nothing, STDIN_FILENO);
        dup2(nothing, STDOUT_FILENO);
        dup2(nothing, STDERR_FILENO);
        std::string handheld = handheld_command();
        execl(handheld.c_str(), "handheld", "boot", nullptr);
        _exit(127);
    }
    std::this_thread::sleep_for(watched);
    kill(child, SIGTERM);
    int status;
    rusage used{};
    ASSERT_EQ(wait4(child, &status, 0, &used), child);
    double seconds = double(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                     double(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
    EXPECT_LT(seconds, 0.5 * std::chrono::duration<double>(watched).count());
}

// `run` at a terminal of its own, up to the shell's first prompt; `ended` reads what follows and gives
// the command's status.
class run_at_a_terminal {
public:
    explicit run_at_a_terminal(const fs::path& card)
    {
        child_ = forkpty(&terminal_, nullptr, nullptr, nullptr);
        if (child_ == 0) {
            std::string handheld = handheld_command();
            execl(handheld.c_str(), "handheld", "run", "--card", card.c_str(), nullptr);
            _exit(127);
        }
        char chunk[256];
        while (child_ > 0 && !seen.contains("# ")) {
            ssize_t count = read(terminal_, chunk, sizeof chunk);
            if (count <= 0)
                break;
            seen.append(chunk, count);
        }
    }
    ~run_at_a_terminal()
    {
        if (terminal_ >= 0)
            close(terminal_);
    }

    bool at_prompt() const { return seen.contains("# "); }
    int terminal() const { return terminal_; }
    pid_t child() const { return child_; }

    int ended()
    {
        char chunk[256];
        for (ssize_t count; (count = read(terminal_, chunk, sizeof chunk)) > 0;)
            after.append(chunk, count);
        int status = -1;
        waitpid(child_, &status, 0);
        return status;
    }

    std::string seen;  // up to the prompt
    std::string after; // what the command wrote once the prompt had come

private:
    int terminal_ = -1;
    pid_t child_ = -1;
};

// Ctrl-] in `run` cuts the power, and the command says so by its status.
TEST(command, a_cut_from_the_terminal_has_a_status_of_its_own)
{
    temporary_folder folder;
    run_at_a_terminal run(folder.path() / "card.img");
    ASSERT_TRUE(run.at_prompt()) << run.seen;
    ASSERT_EQ(write(run.terminal(), "\x1d", 1), 1);
    int status = run.ended();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << run.seen << run.after;
}

// A kill of `run` presses the power switch: the handheld halts about as fast as poweroff takes it down,
// starts no shell on the way, and leaves its card clean.
TEST(command, a_kill_halts_at_once_without_a_new_prompt)
{
    temporary_folder folder;
    fs::path card = folder.path() / "card.img";
    run_at_a_terminal run(card);
    ASSERT_TRUE(run.at_prompt()) << run.seen;
    auto pressed = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(run.child(), SIGTERM), 0);
    int status = run.ended();
    auto taken = std::chrono::steady_clock::now() - pressed;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status << run.after;
    EXPECT_LT(taken, 1s) << run.after;
    EXPECT_FALSE(run.after.contains("# ")) << run.after;
    tool_result judged = run_tool({"e2fsck", "-fn", card});
    EXPECT_EQ(judged.status, 0) << judged.output;
}

// A file to be saved at the end that cannot be written is refused before the run.
TEST(command, an_output_file_that_cannot_be_written_is_refused_first)
{
    fs::path program = build_folder() / "root/bin/false";
    for (const char* option : {"--screenshot", "--audio"}) {
        tool_result refused = run_tool({handheld_command(), "exec", option, "/nowhere/file", program});
        EXPECT_EQ(refused.status, 2) << option;
        EXPECT_EQ(std::ranges::count(refused.errors, '\n'), 1) << refused.errors;
        EXPECT_TRUE(refused.errors.starts_with("kavro: cannot write the ")) << refused.errors;
    }
}

// The program's status comes back when it has left the root full or read-only. The second and third copies
// take the blocks that the first one's end gave back.
TEST(command, exec_gives_the_status_from_a_full_or_read_only_root)
{
    fs::path shell = build_folder() / "root/bin/sh";
    if (!fs::exists(shell))
        GTEST_SKIP() << shell << " is not built";
    std::string eight = "/tmp/a /tmp/a /tmp/a /tmp/a /tmp/a /tmp/a /tmp/a /tmp/a";
    std::string fill = "cat /bin/sh /bin/sh /bin/sh /bin/sh /bin/sh /bin/sh /bin/sh /bin/sh > /tmp/a; cat " +
                       eight + " " + eight + " " + eight +
                       " > /tmp/b; cat /tmp/a > /tmp/c; cat /tmp/a > /tmp/d; exit 5";
    for (std::string line : {fill, std::string("mount -o remount,ro /dev/root /; exit 5")}) {
        tool_result result = run_tool({handheld_command(), "exec", "--timeout", "120", shell, "-c", line});
        EXPECT_EQ(result.status, 5) << line << "\n" << result.errors;
    }
}

} // namespace

namespace {

// --mem sizes the machine, and --log shows what the kernel makes of it.
TEST(command, memory_size_reaches_the_kernel)
{
    tool_result result = run_tool({handheld_command(), "boot", "--mem", "8", "--log", "--timeout", "0.5"});
    EXPECT_EQ(result.status, 124);
    EXPECT_TRUE(result.errors.contains("Detected 8MB of memory")) << result.errors;
}

// A crash gives 125, with the kernel log and a backtrace on standard error; --append reaches the image.
TEST(command, a_panic_gives_125_and_the_log)
{
    tool_result result =
        run_tool({handheld_command(), "boot", "--kernel",
                  build_folder() / "tests/board/bare/kernel_watch.elf", "--append", "panic"});
    EXPECT_EQ(result.status, 125);
    EXPECT_TRUE(result.errors.contains("Kernel panic: nothing left to try")) << result.errors;
    EXPECT_TRUE(result.errors.contains("kavro: panic after")) << result.errors;
    EXPECT_EQ(result.output, "");
}

} // namespace
