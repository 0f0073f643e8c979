/*
 * Turns the command line into one settings object. Three subcommands bind their options to the
 * same object, and exactly one of them is parsed, so they do not overwrite each other. Values are
 * checked during parsing, output files straight after it; a refusal leaves as an exception for
 * `main` to print.
 */
#include "settings.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace board {
namespace {

constexpr u32 least_ram_megabytes = 4;
// As nanoseconds this is 1e18, which a signed 64-bit count, with its limit near 9.2e18, still
// holds with room to add a start time.
constexpr double most_timeout_seconds = 1e9;

// A value that the option's own type would take but the option cannot use, with what it takes instead.
CLI::Validator number_above(double least, bool or_equal, const char* wanted)
{
    // CLI11 takes an empty string as acceptance and anything else as the error text. With least 0
    // and or_equal false, "0" is refused and "0.5" passes; text that is no number fails the cast
    // and gets the same message.
    return CLI::Validator(
        [=](const std::string& text) -> std::string {
            double value = 0;
            bool fits = CLI::detail::lexical_cast(text, value) && (or_equal ? value >= least : value > least);
            return fits ? "" : format("takes %s, not %s", wanted, text.c_str());
        },
        "");
}

void add_common_options(CLI::App& command, settings& asked)
{
    command
        .add_option("--mem", asked.hardware.ram_megabytes,
                    format("Megabytes of RAM (default %u)", machine_options{}.ram_megabytes))
        ->option_text("MB")
        ->check(CLI::Range(least_ram_megabytes, machine::most_ram_megabytes));
    command.add_option("--disk", asked.disk, "A second drive, hda")
        ->option_text("IMAGE")
        ->check(CLI::ExistingFile);
    command.add_option("--append", asked.boot_options, "More boot options")->option_text("WORDS");
    command.add_option("--kernel", asked.kernel, "Another boot image")->option_text("ELF");
    command.add_flag("--caches", asked.hardware.cpu.model_caches, "Model the caches");
    command.add_flag("--log", asked.log, "Copy the kernel log to standard error");
    command.add_flag("--stats", asked.stats, "End standard error with the count of executed instructions");
    command.add_option("--screenshot", asked.screenshot, "Save the screen at the end")
        ->option_text("FILE.png");
    command.add_option("--audio", asked.audio, "Record the speaker")->option_text("FILE.wav");
    command.add_flag("--window", asked.window,
                     "Show the screen and play the speaker; the left mouse button is the pen, F1 to F11 hold "
                     "the buttons on pins 1, 4 to 12 and 20, F12 presses the power switch");
    // The option's handle is kept because --capture needs it: frames can be saved only where a
    // peer is joined.
    auto* peer = command
                     .add_option("--serial-peer", asked.serial_peer,
                                 "Join the serial line to a program on a pseudo terminal")
                     ->option_text("COMMAND");
    command.add_option("--capture", asked.capture, "Save the serial peer's PPP frames for packet tools")
        ->option_text("FILE.pcap")
        ->needs(peer);

    // This handle and the next serve the exclusions: --gdb, --profile and --trace rule each other
    // out in every pairing.
    auto* gdb = command.add_option("--gdb", asked.gdb_port, "Wait for gdb-multiarch on this loopback port")
                    ->option_text("PORT");
    auto* profile =
        command.add_flag("--profile", asked.profile, "List the instructions executed in each function")
            ->excludes(gdb);
    command.add_option("--trace", asked.trace_from, "Show every instruction from the Nth on")
        ->option_text("N")
        ->check(number_above(0, true, "an instruction count of 0 or more"))
        ->excludes(gdb, profile);
}

// SECTOR or FIRST-LAST.
CLI::Validator sector_range()
{
    // The text is taken by non-const reference because this validator also rewrites it, into the
    // form that the --fail-write callback scans.
    return CLI::Validator(
        [](std::string& text) -> std::string {
            unsigned long first = 0, last = 0;
            char dash = 0, extra = 0;
            // The last %c is there to catch trailing characters. "7" fills one field and becomes
            // "7 7"; "7-9" fills three and becomes "7 9"; "7x" fills two and "7-9x" four, and both
            // are refused, as is "9-7".
            int fields = std::sscanf(text.c_str(), "%lu%c%lu%c", &first, &dash, &last, &extra);
            if (fields == 1)
                last = first;
            else if (fields != 3 || dash != '-' || last < first)
                return format("takes a sector or FIRST-LAST, not %s", text.c_str());
            // Testing `last` covers `first` too, which is not above it by now. Later narrowing to
            // u32 then loses nothing.
            if (last > std::numeric_limits<u32>::max())
                return format("takes sectors below 2^32, not %s", text.c_str());
            text = format("%lu %lu", first, last);
            return "";
        },
        "");
}

void add_failing_writes(CLI::App& command, settings& asked)
{
    // One value is expected for each use of the option, so it does not swallow the program's name
    // after it, while TakeAll gathers the values of repeated uses. The transform runs before the
    // callback, which therefore sees only pairs of numbers.
    command
        .add_option_function<std::vector<std::string>>(
            "--fail-write",
            [&asked](const std::vector<std::string>& ranges) {
                for (const std::string& range : ranges) {
                    u32 first = 0, last = 0;
                    // The result needs no test, since the transform has written both numbers
                    // itself.
                    std::sscanf(range.c_str(), "%u %u", &first, &last);
                    asked.failing_writes.emplace_back(first, last);
                }
            },
            "Make the card fail every write of these sectors, as a worn card does (repeatable)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->option_text("SECTOR|FIRST-LAST")
        ->transform(sector_range());
}

void add_timeout(CLI::App& command, settings& asked)
{
    // Both checks must pass: the first refuses 0, which the range alone would let through, and the
    // second sets the upper limit.
    command
        .add_option("--timeout", asked.timeout,
                    format("Give up, with status %d, after this much simulated time", timed_out))
        ->option_text("SECONDS")
        ->check(number_above(0, false, "a number of seconds above 0") &
                CLI::Range(0.0, most_timeout_seconds));
}

// A file that the run saves at its end is refused now if it cannot be written, rather than after the run,
// when the program's status would be lost with the error. A file that did not exist is not left behind.
void check_writable(const fs::path& path, const char* what)
{
    if (path.empty())
        return;
    // Asked before the open, which creates a missing file and would make the answer always true.
    bool existed = fs::exists(path);
    // Without O_TRUNC an existing file keeps its contents through this trial.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        throw std::runtime_error(
            format("cannot write the %s %s: %s", what, path.c_str(), std::strerror(errno)));
    close(fd);
    if (!existed)
        fs::remove(path);
}

} // namespace

settings parse_command_line(int count, char** arguments)
{
    // The link is resolved to the program's real directory, so the default kernel is found from
    // any working directory. These defaults are set before parsing, which lets --kernel replace
    // them.
    settings asked{.build = fs::read_symlink("/proc/self/exe").parent_path()};
    asked.kernel = asked.build / "kavro.elf";
    CLI::App all("Kavro on its simulated handheld", "kavro");
    all.require_subcommand(1);

    CLI::App& run = *all.add_subcommand("run", "Boot the handheld; its serial line is this terminal");
    add_common_options(run, asked);
    run.add_option("--card", asked.card, "The CompactFlash image; made if it is missing")
        ->option_text("IMAGE");

    CLI::App& exec = *all.add_subcommand("exec", "Run one program on a fresh root");
    add_common_options(exec, asked);
    add_timeout(exec, asked);
    add_failing_writes(exec, asked);
    exec.add_option("PROGRAM", asked.program, "A MIPS ELF file, and its arguments")->required();
    // Everything after the program's name goes to the program, even words that look like options:
    // in "exec prog --stats" the flag is an argument of prog.
    exec.positionals_at_end();

    CLI::App& boot = *all.add_subcommand("boot", "Boot a fresh root without input, as fast as the host can");
    add_common_options(boot, asked);
    add_timeout(boot, asked);

    try {
        all.parse(count, arguments);
    } catch (const CLI::Success& help) {
        // Help arrives as an exception too, but it ends the process here with its own status. Real
        // parse errors are not caught and go on to the caller.
        std::exit(all.exit(help));
    }
    // A subcommand converts to true once it has been parsed. One is required, so boot is what
    // remains when the other two are false.
    asked.what = run ? settings::job::run : exec ? settings::job::exec : settings::job::boot;
    check_writable(asked.screenshot, "screenshot");
    check_writable(asked.audio, "recording");
    return asked;
}

} // namespace board
