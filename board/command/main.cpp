// The three ways to run the handheld from a command line.

#include "outside_ending.h"
#include "session.h"
#include "terminal.h"
#include "window.h"

#include <board/host/ext2_volume.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace board {
namespace {

using host_clock = std::chrono::steady_clock;

constexpr u32 card_megabytes = 64;       // the card that `run` makes once and keeps
constexpr u32 fresh_root_megabytes = 32; // the root that `exec` and `boot` make for each run
constexpr duration run_instruction_time = 15ns;
// How much simulated time passes between two looks at the host: its input, its clock and the window.
constexpr duration paced_slice = 10ms;
constexpr duration unattended_slice = 100ms;
constexpr std::span<u8> no_disk;

ext2_volume system_root(const settings& asked, u32 megabytes)
{
    ext2_volume root = bare_root();
    root.kilobytes = megabytes * KB;
    if (fs::path programs = asked.build / "root"; fs::exists(programs))
        root.add_tree(programs);
    return root;
}

// Keeps simulated time level with the host's. A host that falls behind does not make up for it later.
void run_paced(session& life, terminal& line, screen_window* window, outside_ending& outside)
{
    machine& handheld = life.handheld;
    for (auto due = host_clock::now(); handheld.ended() == ending::none;) {
        life.monitor.run_until(handheld.time.now() + paced_slice);
        life.exchange_serial();
        std::fflush(stdout);
        outside.look(handheld);
        if (window && !window->update(handheld))
            handheld.cut_power();
        due = std::max(due + paced_slice, host_clock::now() - paced_slice);
        do {
            std::string typed = line.read(std::max<duration>(due - host_clock::now(), 0ns));
            if (line.interactive() && typed.contains(terminal::quit_key))
                handheld.cut_power();
            handheld.serial.send(typed);
        } while (host_clock::now() < due);
    }
}

// A lock on a file, held while the object lives, and given up by the kernel when the process ends.
class file_lock : pinned {
public:
    // Waits for the lock, or with `role` gives up when another process holds it, naming the file by its role.
    file_lock(const fs::path& path, const char* role = nullptr)
        : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        if (fd_ < 0)
            throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
        if (flock(fd_, LOCK_EX | (role ? LOCK_NB : 0)) == 0)
            return;
        int error = errno;
        close(fd_);
        if (error == EWOULDBLOCK)
            throw std::runtime_error(
                format("the %s %s is in use by another run; give this one another with --%s", role,
                       path.c_str(), role));
        throw std::runtime_error("cannot lock " + path.string() + ": " + std::strerror(error));
    }
    ~file_lock() { close(fd_); }

private:
    int fd_;
};

// An image held for this run alone, card or disk: two machines on one volume would damage it.
class held_image : pinned {
public:
    held_image(const fs::path& path, const char* role) : path(path), lock_(path, role), mapping_(path) {}

    std::span<u8> bytes() const { return mapping_.bytes(); }

    const fs::path path;

private:
    file_lock lock_;
    mapped_file mapping_;
};

// The card, made the first time.
std::unique_ptr<held_image> take_card(const settings& asked)
{
    fs::path folder = fs::absolute(asked.card).parent_path();
    file_lock making(folder); // a second run waits until the first has made the card
    if (!fs::exists(asked.card)) {
        fs::path unfinished = asked.card.string() + ".new";
        system_root(asked, card_megabytes).make(unfinished);
        fs::rename(unfinished, asked.card);
        std::fprintf(stderr, "kavro: made the card %s\n", asked.card.c_str());
    }
    return std::make_unique<held_image>(asked.card, "card");
}

std::unique_ptr<held_image> take_disk(const settings& asked)
{
    if (asked.disk.empty())
        return nullptr;
    if (!asked.card.empty() && fs::equivalent(asked.card, asked.disk))
        throw std::runtime_error(
            format("the disk %s is this run's card; give it another with --disk", asked.disk.c_str()));
    return std::make_unique<held_image>(asked.disk, "disk");
}

// A volume left not clean is worth a word: the next run would find it so, and its last writes may be lost.
void report_unclean(const held_image* image, const char* role)
{
    if (image && ext2_left_clean(image->bytes()) == false)
        std::fprintf(stderr, "kavro: the %s %s was left not clean; check it with e2fsck -fy %s\n", role,
                     image->path.c_str(), image->path.c_str());
}

// A run that the host ended with a signal ends with that signal's status, as a shell reports one.
int signalled_status(int number)
{
    return 128 + number;
}

int run(settings& asked, const elf_file& kernel, outside_ending& outside)
{
    if (asked.card.empty())
        asked.card = asked.build / "card.img";
    std::unique_ptr<held_image> card = take_card(asked);
    std::unique_ptr<held_image> disk = take_disk(asked);

    terminal line;
    if (line.interactive())
        std::fputs("kavro: Ctrl-] cuts the power\n", stderr);
    asked.hardware.cpu.instruction_time = run_instruction_time;
    std::optional<screen_window> window;
    if (asked.window)
        window.emplace();
    ending how;
    std::string stats;
    do {
        asked.hardware.start_time = std::time(nullptr);
        auto life = std::make_unique<session>(asked, kernel, card->bytes(), disk ? disk->bytes() : no_disk);
        if (window)
            window->new_machine();
        run_paced(*life, line, window ? &*window : nullptr, outside);
        stats = life->conclude();
        how = life->handheld.ended();
    } while (how == ending::restart && !outside.signal());
    report_unclean(card.get(), "card");
    report_unclean(disk.get(), "disk");
    std::fputs(stats.c_str(), stderr);
    if (is_crash(how))
        return crashed;
    return outside.signal() ? signalled_status(outside.signal()) : 0;
}

struct unattended_run {
    ending how;
    std::string stats;
};

// With a window, what the host gives reaches the handheld every 10 ms of simulated time. A serial peer or a
// person at the terminal keeps the host's time, so simulated time may then not run ahead of the host's.
unattended_run run_unattended(settings asked, const elf_file& kernel, const held_image& card,
                              const held_image* disk, outside_ending& outside)
{
    // A program run from a terminal reads what is typed there, from the serial line, in the host's time, on
    // the faster processor that `run` has.
    std::optional<terminal> line;
    if (asked.what == settings::job::exec && isatty(STDIN_FILENO)) {
        line.emplace(true);
        asked.hardware.cpu.instruction_time = run_instruction_time;
    }
    auto life = std::make_unique<session>(asked, kernel, card.bytes(), disk ? disk->bytes() : no_disk);
    std::optional<screen_window> window;
    if (asked.window)
        window.emplace();
    bool paced = !asked.serial_peer.empty() || line;
    duration slice = asked.window || paced ? paced_slice : unattended_slice;
    duration limit = asked.timeout ? std::chrono::duration_cast<duration>(*asked.timeout * 1.0s) : never;
    auto started = host_clock::now();
    while (life->handheld.ended() == ending::none && life->handheld.time.now() < limit) {
        life->monitor.run_until(std::min(limit, life->handheld.time.now() + slice));
        if (paced)
            std::this_thread::sleep_until(started + life->handheld.time.now());
        if (line)
            life->handheld.serial.send(line->read(0ns));
        life->exchange_serial();
        std::fflush(stdout);
        outside.look(life->handheld);
        if (window && !window->update(life->handheld))
            life->handheld.cut_power();
    }
    std::string stats = life->conclude();
    return {life->handheld.ended(), stats};
}

// Init runs the command line of /etc/exec, its words each ended by a NUL, with the serial line for its
// standard files; it leaves the status in /etc/exec.status and powers off. It reads so much of the file.
constexpr size_t command_most_words = 63;
constexpr size_t command_most_bytes = 4095;
constexpr size_t most_input_bytes = 16 * MB;
constexpr const char* input_path = "/exec/input";

// What the host gives on standard input, unless that is a terminal, whose typing goes to the serial line.
std::optional<std::string> host_input()
{
    if (isatty(STDIN_FILENO))
        return std::nullopt;
    std::string input;
    char block[64 * KB];
    while (ssize_t count = read(STDIN_FILENO, block, sizeof block)) {
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            break; // no standard input at all is an empty one
        input.append(block, count);
        if (input.size() > most_input_bytes)
            throw std::runtime_error(
                format("exec: the handheld takes at most %zu MB of standard input", most_input_bytes / MB));
    }
    return input;
}

// A word as the shell reads it back: in single quotes, which keep all but a single quote.
std::string shell_quoted(const std::string& word)
{
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void check_command_fits(const std::vector<std::string>& words, size_t bytes)
{
    if (words.size() <= command_most_words && bytes <= command_most_bytes)
        return;
    throw std::runtime_error(
        format("exec: the handheld takes at most %zu arguments in at most %zu bytes, and "
               "this command has %zu arguments in %zu bytes",
               command_most_words - 1, command_most_bytes, words.size() - 1, bytes));
}

// A program given standard input runs under the shell, which opens the input for it.
void add_command(ext2_volume& root, std::vector<std::string> words, const std::optional<std::string>& input)
{
    elf_file program(words[0]);
    words[0] = "/exec" / program.path().filename();
    root.add_program(words[0], program.path());
    root.kilobytes += fs::file_size(program.path()) / KB;
    std::string command;
    for (const std::string& word : words)
        command += word + '\0';
    if (input) {
        root.add_file(input_path, *input);
        root.kilobytes += input->size() / KB + 1;
        std::string line;
        for (const std::string& word : words)
            line += shell_quoted(word) + ' ';
        command = std::string("/bin/sh") + '\0' + "-c" + '\0' + line + "< " + input_path + '\0';
    }
    check_command_fits(words, command.size());
    root.add_file("/etc/exec", command);
}

int exit_status(const settings& asked, ending how, const fs::path& card)
{
    if (how == ending::none)
        return timed_out;
    if (is_crash(how))
        return crashed;
    if (asked.what == settings::job::boot)
        return 0;
    std::string status = tool_output({"debugfs", "-R", "cat /etc/exec.status", card});
    if (!status.empty())
        return std::stoi(status);
    std::fprintf(stderr, "kavro: the run ended (%s) before the program did\n", to_string(how));
    return crashed;
}

int run_fresh_root(const settings& asked, const elf_file& kernel, outside_ending& outside)
{
    std::unique_ptr<held_image> disk = take_disk(asked);
    ext2_volume root = system_root(asked, fresh_root_megabytes);
    if (asked.what == settings::job::exec)
        add_command(root, asked.program, host_input());
    temporary_folder folder;
    fs::path card_path = folder.path() / "card.img";
    root.make(card_path);
    auto card = std::make_unique<held_image>(card_path, "card");

    auto [how, stats] = run_unattended(asked, kernel, *card, disk.get(), outside);
    int status = outside.signal() && !is_crash(how) ? signalled_status(outside.signal())
                                                    : exit_status(asked, how, card_path);
    report_unclean(disk.get(), "disk");
    std::fputs(stats.c_str(), stderr);
    return status;
}

} // namespace
} // namespace board

int main(int count, char** arguments)
{
    using namespace board;
    try {
        settings asked = parse_command_line(count, arguments);
        elf_file kernel(asked.kernel);
        outside_ending outside;
        return asked.what == settings::job::run ? run(asked, kernel, outside)
                                                : run_fresh_root(asked, kernel, outside);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kavro: %s\n", error.what());
        return bad_usage;
    }
}
