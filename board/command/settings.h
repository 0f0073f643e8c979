// What the command line asks for.
#pragma once

#include <board/host/files.h>
#include <board/machine.h>

namespace board {

struct settings {
    enum class job { run, exec, boot };

    job what;
    machine_options hardware;
    fs::path build; // the folder of the kernel and of the root's programs
    fs::path kernel;
    fs::path card;
    fs::path disk;
    std::string boot_options;
    std::vector<std::string> program; // with its arguments
    std::optional<double> timeout;
    // Sectors of the card that the drive will not write, as a failing card would not: each write of one
    // ends with an error, and the sector keeps its old bytes.
    std::vector<std::pair<u32, u32>> failing_writes; // first and last

    bool log = false;
    bool stats = false;
    bool profile = false;
    bool window = false;
    std::optional<u64> trace_from;
    std::optional<u16> gdb_port;
    fs::path screenshot;
    fs::path audio;
    std::string serial_peer; // a command line, split at blanks
    fs::path capture;
};

// The command's own exit statuses.
// A run whose power the person at the terminal cut, with Ctrl-] or by closing the window, ends with
// `cut_off`.
enum : int { bad_usage = 2, cut_off = 3, timed_out = 124, crashed = 125 };

// Leaves the program after --help, and throws for a command line that makes no sense.
settings parse_command_line(int count, char** arguments);

} // namespace board
