// The three ways to run the handheld from a command line.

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

ext2_volume system_root(const settings& asked, u32 megabytes)
{
    ext2_volume root = bare_root();
    root.kilobytes = megabytes * KB;
    if (fs::path programs = asked.build / "root"; fs::exists(programs))
        root.add_tree(programs);
    return root;
}

// Keeps simulated time level with the host's. A host that falls behind does not make up for it later.
void run_paced(session& life, terminal& line, screen_window* window)
{
    machine& handheld = life.handheld;
    for (auto due = host_clock::now(); handheld.ended() == ending::none;) {
        life.monitor.run_until(handheld.time.now() + paced_slice);
        life.exchange_serial();
        std::fflush(stdout);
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
    // Waits for the lock, or with `or_fail` gives up when another process holds it.
    file_lock(const fs::path& path, bool or_fail) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        if (fd_ < 0)
            throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
        if (flock(fd_, LOCK_EX | (or_fail ? LOCK_NB : 0)) == 0)
            return;
        int error = errno;
        close(fd_);
        if (error == EWOULDBLOCK)
            throw std::runtime_error("the card " + path.string() +
                                     " is in use by another run; give this one another with --card");
        throw std::runtime_error("cannot lock " + path.string() + ": " + std::strerror(error));
    }
    ~file_lock() { close(fd_); }

private:
    int fd_;
};

// The card, made the first time, and held for this run alone: two machines on one card would damage it.
std::unique_ptr<file_lock> take_card(const settings& asked)
{
    fs::path folder = fs::absolute(asked.card).parent_path();
    file_lock making(folder, false); // a second run waits until the first has made the card
    if (!fs::exists(asked.card)) {
        fs::path unfinished = asked.card.string() + ".new";
        system_root(asked, card_megabytes).make(unfinished);
        fs::rename(unfinished, asked.card);
        std::fprintf(stderr, "kavro: made the card %s\n", asked.card.c_str());
    }
    return std::make_unique<file_lock>(asked.card, true);
}

int run(settings& asked, const elf_file& kernel)
{
    if (asked.card.empty())
        asked.card = asked.build / "card.img";
    std::unique_ptr<file_lock> card = take_card(asked);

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
        auto life = std::make_unique<session>(asked, kernel, asked.card);
        if (window)
            window->new_machine();
        run_paced(*life, line, window ? &*window : nullptr);
        stats = life->conclude();
        how = life->handheld.ended();
    } while (how == ending::restart);
    std::fputs(stats.c_str(), stderr);
    return is_crash(how) ? crashed : 0;
}

struct unattended_run {
    ending how;
    std::string stats;
};

// With a window, what the host gives reaches the handheld every 10 ms of simulated time. A serial peer
// keeps the host's time, so simulated time may then not run ahead of the host's.
unattended_run run_unattended(const settings& asked, const elf_file& kernel, const fs::path& card)
{
    auto life = std::make_unique<session>(asked, kernel, card);
    std::optional<screen_window> window;
    if (asked.window)
        window.emplace();
    bool paced = !asked.serial_peer.empty();
    duration slice = asked.window || paced ? paced_slice : unattended_slice;
    duration limit = asked.timeout ? std::chrono::duration_cast<duration>(*asked.timeout * 1.0s) : never;
    auto started = host_clock::now();
    while (life->handheld.ended() == ending::none && life->handheld.time.now() < limit) {
        life->monitor.run_until(std::min(limit, life->handheld.time.now() + slice));
        if (paced)
            std::this_thread::sleep_until(started + life->handheld.time.now());
        life->exchange_serial();
        std::fflush(stdout);
        if (window && !window->update(life->handheld))
            life->handheld.cut_power();
    }
    std::string stats = life->conclude();
    return {life->handheld.ended(), stats};
}

// Init runs the command line in /etc/exec, leaves the status in /etc/exec.status and powers off.
void add_command(ext2_volume& root, std::vector<std::string> words)
{
    elf_file program(words[0]);
    words[0] = "/exec" / program.path().filename();
    root.add_program(words[0], program.path());
    root.kilobytes += fs::file_size(program.path()) / KB;
    std::string command;
    for (const std::string& word : words)
        command += word + '\0';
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

int run_fresh_root(const settings& asked, const elf_file& kernel)
{
    ext2_volume root = system_root(asked, fresh_root_megabytes);
    if (asked.what == settings::job::exec)
        add_command(root, asked.program);
    temporary_folder folder;
    fs::path card = folder.path() / "card.img";
    root.make(card);

    auto [how, stats] = run_unattended(asked, kernel, card);
    int status = exit_status(asked, how, card);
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
        return asked.what == settings::job::run ? run(asked, kernel) : run_fresh_root(asked, kernel);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kavro: %s\n", error.what());
        return bad_usage;
    }
}
