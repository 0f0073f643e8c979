// Runs a machine and watches the kernel on it: gathers the log, and ends the run when the kernel has crashed.
//
// All it knows comes from the image's symbols. What an image lacks is not watched, so a bare program runs
// too.
#pragma once

#include <board/debug/kernel_view.h>

namespace board {

class kernel_monitor : pinned {
public:
    kernel_monitor(machine& handheld, const elf_file& image);

    // As the machine's own.
    void run_until(duration limit);

    // Everything logged since the boot, with the level prefixes.
    const std::string& log();
    std::function<void(std::string_view)> on_log;

    // How the run ended or where it stands, and a backtrace with source lines.
    std::string report() const;

    // The least room that any kernel stack has had left, if stacks are guarded.
    std::optional<int> least_stack_room() const;

    const kernel_view view;

private:
    void watch_for(std::string_view function, ending how);
    void read_log();
    void guard_boot_code();
    bool spinning_in_place() const;
    void check_progress();

    machine& machine_;
    const elf_file::symbol* ring_;
    const elf_file::symbol* ring_start_;
    const elf_file::symbol* ring_length_;
    std::string log_;
    u32 log_position_ = 0;
    bool boot_code_freed_ = false;

    ending doom_ = ending::none; // the kernel has begun to report this
    duration doomed_at_{};
    std::vector<u32> doomed_calls_;
    u64 interrupts_seen_ = 0;
    duration last_progress_{};
};

} // namespace board
