// The three ways to run the handheld from a command line.

#include "outside_ending.h"
#include "session.h"
#include "terminal.h"
#include "window.h"

#include <board/host/ext2_volume.h>

#include <cerrno>
#include <charconv>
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
// Returns whether the person at the terminal, or the window's closing, cut the power.
bool run_paced(session& life, terminal& line, screen_window* window, outside_ending& outside)
{
    machine& handheld = life.handheld;
    bool cut = false;
    for (auto due = host_clock::now(); handheld.ended() == ending::none;) {
        life.monitor.run_until(handheld.time.now() + paced_slice);
        life.exchange_serial();
        std::fflush(stdout);
        outside.look(handheld);
        if (window && !window->update(handheld)) {
            handheld.cut_power();
            cut = true;
        }
        due = std::max(due + paced_slice, host_clock::now() - paced_slice);
        do {
            std::string typed = line.read(std::max<duration>(due - host_clock::now(), 0ns));
            if (line.interactive() && typed.contains(terminal::quit_key)) {
                handheld.cut_power();
                cut = true;
            }
            handheld.serial.send(typed);
        } while (host_clock::now() < due);
    }
    return cut;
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
    bool cut = false;
    do {
        asked.hardware.start_time = std::time(nullptr);
        auto life = std::make_unique<session>(asked, kernel, card->bytes(), disk ? disk->bytes() : no_disk);
        if (window)
            window->new_machine();
        cut = run_paced(*life, line, window ? &*window : nullptr, outside);
        stats = life->conclude();
        how = life->handheld.ended();
    } while (how == ending::restart && !outside.signal());
    report_unclean(card.get(), "card");
    report_unclean(disk.get(), "disk");
    std::fputs(stats.c_str(), stderr);
    if (is_crash(how))
        return crashed;
    if (outside.signal())
        return signalled_status(outside.signal());
    return cut ? cut_off : 0;
}

// The directory of the program on the fresh root, which nothing else is run from.
constexpr std::string_view program_folder = "/exec/";
// Before its program starts, a run with a time-out gives the boot this long.
constexpr duration start_allowance = 60s;

// The moment that init starts the program: its execve of a path in the program's folder, seen on entry to
// the call as a debugger's breakpoint would see it.
class program_start : pinned {
public:
    explicit program_start(session& life)
    {
        const elf_file::symbol* entry = life.monitor.view.image().find("sys_execve");
        if (!entry)
            return;
        life.handheld.cpu.watch(entry->address, [this, &life] {
            constexpr unsigned path_register = 5; // a1: the call's frame comes first
            if (at_)
                return;
            u32 path = life.handheld.cpu.r[path_register];
            if (life.monitor.view.try_read(path, program_folder.size()) == program_folder)
                at_ = life.handheld.time.now();
        });
    }

    std::optional<duration> at() const { return at_; }

private:
    std::optional<duration> at_;
};

// A time-out counts from the program's start; for `boot`, from power-on.
duration time_limit(const settings& asked, const program_start& start)
{
    if (!asked.timeout)
        return never;
    auto span = std::chrono::duration_cast<duration>(*asked.timeout * 1.0s);
    if (asked.what == settings::job::boot)
        return span;
    return start.at() ? *start.at() + span : start_allowance;
}

struct unattended_run {
    ending how;
    std::string stats;
    bool time_ran_out; // the time-out struck while the run went on
};

// With a window, what the host gives reaches the handheld every 10 ms of simulated time. A serial peer or a
// person at the terminal keeps the host's time, so simulated time may then not run ahead of the host's; so
// does a boot without a time-out, which would otherwise spin a host core for ever once the handheld idles.
//
// The time-out of a program presses the power switch, so that the handheld ends it and writes back what it
// wrote; the power is cut if it has not halted within the switch's grace. A boot's time-out stops at once.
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
    machine& handheld = life->handheld;
    std::optional<screen_window> window;
    if (asked.window)
        window.emplace();
    program_start start(*life);
    bool idle_forever = asked.what == settings::job::boot && !asked.timeout;
    bool paced = !asked.serial_peer.empty() || line || idle_forever;
    duration slice = asked.window || paced ? paced_slice : unattended_slice;
    std::optional<duration> halt_due;
    auto started = host_clock::now();
    while (handheld.ended() == ending::none) {
        duration due = halt_due ? *halt_due : time_limit(asked, start);
        if (handheld.time.now() >= due) {
            if (halt_due || asked.what == settings::job::boot)
                break;
            handheld.system.press_power_switch();
            halt_due = handheld.time.now() + outside_ending::halt_grace;
            continue;
        }
        life->monitor.run_until(std::min(due, handheld.time.now() + slice));
        if (paced)
            std::this_thread::sleep_until(started + handheld.time.now());
        if (line)
            handheld.serial.send(line->read(0ns));
        life->exchange_serial();
        std::fflush(stdout);
        outside.look(handheld);
        if (window && !window->update(handheld))
            handheld.cut_power();
    }
    // A handheld that did not halt in time leaves its disks as a cut would.
    if (halt_due && handheld.ended() == ending::none)
        handheld.cut_power();
    bool time_ran_out = halt_due || handheld.ended() == ending::none;
    if (time_ran_out && asked.what == settings::job::exec && !start.at())
        std::fprintf(stderr, "kavro: the program had not started %lld s after power-on; the run is ended\n",
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::seconds>(start_allowance).count()));
    std::string stats = life->conclude();
    return {handheld.ended(), stats, time_ran_out};
}

// Init runs the command line of /etc/exec, its words each ended by a NUL; it leaves the status in
// /etc/exec.status and powers off. It reads so much of the file.
constexpr size_t command_most_words = 63;
constexpr size_t command_most_bytes = 4095;
constexpr size_t most_input_bytes = 16 * MB;
constexpr const char* status_path = "/etc/exec.status";

// Each standard file of the command that is no terminal is a file on the fresh root, which init opens for
// the program in place of the serial line: the input made from the host's before the run, the output and
// errors copied out to the command's own after it, byte for byte. A terminal is the serial line itself.
struct standard_file {
    int host_fd;
    const char* path;
    std::FILE* copy_to; // for what the program wrote
};
const standard_file standard_files[] = {
    {STDIN_FILENO, "/exec/input", nullptr},
    {STDOUT_FILENO, "/exec/output", stdout},
    {STDERR_FILENO, "/exec/error", stderr},
};

bool by_file(const standard_file& each)
{
    return !isatty(each.host_fd);
}

std::string host_input()
{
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

void check_command_fits(const std::vector<std::string>& words, size_t bytes)
{
    if (words.size() <= command_most_words && bytes <= command_most_bytes)
        return;
    throw std::runtime_error(
        format("exec: the handheld takes at most %zu arguments in at most %zu bytes, and "
               "this command has %zu arguments in %zu bytes",
               command_most_words - 1, command_most_bytes, words.size() - 1, bytes));
}

void add_command(ext2_volume& root, std::vector<std::string> words)
{
    elf_file program(words[0]);
    words[0] = std::string(program_folder) + program.path().filename().string();
    root.add_program(words[0], program.path());
    root.kilobytes += fs::file_size(program.path()) / KB;
    std::string command;
    for (const std::string& word : words)
        command += word + '\0';
    check_command_fits(words, command.size());
    root.add_file("/etc/exec", command);
    // Init writes the status over this, in its block, even when the program has filled the root.
    root.add_file(status_path, "none\n");
    for (const standard_file& each : standard_files) {
        if (!by_file(each))
            continue;
        std::string contents = each.copy_to ? std::string() : host_input();
        root.add_file(each.path, contents);
        root.kilobytes += contents.size() / KB + 1;
    }
}

// What the program wrote to its files, to the command's own; a run cut off leaves what reached the card.
void copy_out_output(const fs::path& card, const fs::path& folder)
{
    for (const standard_file& each : standard_files) {
        if (!each.copy_to || !by_file(each))
            continue;
        fs::path copy = folder / fs::path(each.path).filename();
        tool_output({"debugfs", "-R", format("dump %s %s", each.path, copy.c_str()), card});
        if (!fs::exists(copy))
            continue;
        std::string written = read_file(copy);
        std::fwrite(written.data(), 1, written.size(), each.copy_to);
        std::fflush(each.copy_to);
    }
}

int exit_status(const settings& asked, const unattended_run& ran, const fs::path& card)
{
    if (is_crash(ran.how))
        return crashed;
    if (asked.what == settings::job::boot)
        return ran.time_ran_out ? timed_out : 0;
    // A program that ended before its time-out struck has its own status, written over the placeholder.
    std::string status = tool_output({"debugfs", "-R", format("cat %s", status_path), card});
    int number = 0;
    auto [end, error] = std::from_chars(status.data(), status.data() + status.size(), number);
    if (error == std::errc() && end != status.data())
        return number;
    if (ran.time_ran_out) {
        std::fprintf(stderr, "kavro: the time-out of %g s ended the program\n", *asked.timeout);
        return timed_out;
    }
    std::fprintf(stderr, "kavro: the run ended (%s) before the program did\n", to_string(ran.how));
    return crashed;
}

int run_fresh_root(const settings& asked, const elf_file& kernel, outside_ending& outside)
{
    std::unique_ptr<held_image> disk = take_disk(asked);
    ext2_volume root = system_root(asked, fresh_root_megabytes);
    if (asked.what == settings::job::exec)
        add_command(root, asked.program);
    temporary_folder folder;
    fs::path card_path = folder.path() / "card.img";
    root.make(card_path);
    auto card = std::make_unique<held_image>(card_path, "card");

    unattended_run ran = run_unattended(asked, kernel, *card, disk.get(), outside);
    int status = outside.signal() && !is_crash(ran.how) ? signalled_status(outside.signal())
                                                        : exit_status(asked, ran, card_path);
    if (asked.what == settings::job::exec)
        copy_out_output(card_path, folder.path());
    report_unclean(disk.get(), "disk");
    std::fputs(ran.stats.c_str(), stderr);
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
