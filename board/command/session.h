// One life of the handheld under the command: its disks, and whatever the options want watched or kept.
#pragma once

#include "settings.h"

#include <board/debug/kernel_monitor.h>
#include <board/debug/profile.h>
#include <board/host/gdb_stub.h>
#include <board/host/serial_peer.h>

namespace board {

class session : pinned {
public:
    // The images are the card's and, if the span is not empty, the second drive's.
    session(const settings& asked, const elf_file& kernel, std::span<u8> card, std::span<u8> disk);

    // Prints and saves what was asked for, and the story of a crash. What --stats asks for is given back,
    // for the command to print last.
    std::string conclude();

    // Passes what a serial peer has sent to the handheld.
    void exchange_serial();

    machine handheld;
    kernel_monitor monitor;

private:
    void trace();

    const settings& asked_;
    std::optional<gdb_stub> debugger_;
    std::optional<profile> profile_;
    std::optional<serial_peer> peer_;
    decltype(processor::r) traced_registers_{};
};

} // namespace board
