/*
 * Builds a machine from the settings, connects its drives and serial line, and hooks up the
 * observers that were asked for. While it runs, serial bytes leave through a callback and a peer's
 * answers come in through `exchange_serial`; `conclude` then writes the reports and files.
 */
#include "session.h"

#include <board/host/audio_recording.h>
#include <board/host/screenshot.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <unistd.h>

namespace board {

// The settings are kept by reference and read again by `trace` and `conclude`, so they must
// outlive the session.
session::session(const settings& asked, const elf_file& kernel, std::span<u8> card, std::span<u8> disk)
    : handheld(asked.hardware), monitor(handheld, kernel), asked_(asked)
{
    // Options are split at white space without regard to quotes. The user's words come after the
    // defaults.
    std::istringstream words("root=/dev/hdc rw " + asked.boot_options);
    handheld.load(kernel, {std::istream_iterator<std::string>(words), {}});
    // Failing ranges are cut to the card's size: on a card of 1000 sectors, 990-2000 gives faults
    // for 990 to 999, and a range that starts at 1000 gives none. Each sector has a fault entry of
    // its own, so a wide range makes a long list.
    ata_drive& card_drive = handheld.ide1.connect(0, card, ata_drive::model::compact_flash);
    // The card has no sectors beyond its end to fail.
    for (auto [first, last] : asked.failing_writes)
        for (u64 sector = first; sector <= std::min<u64>(last, card_drive.sector_count() - 1); sector++)
            card_drive.faults.push_back({.what = drive_fault::kind::bad_write,
                                         .sector = static_cast<u32>(sector),
                                         .times = drive_fault::always});
    if (!disk.empty())
        handheld.ide0.connect(0, disk, ata_drive::model::hard_disk);

    if (!asked.serial_peer.empty()) {
        std::istringstream command(asked.serial_peer);
        peer_.emplace(std::vector<std::string>{std::istream_iterator<std::string>(command), {}},
                      asked.capture);
        handheld.serial.on_transmit = [this](u8 byte) { peer_->from_handheld(byte, handheld.time.now()); };
    } else {
        // The serial line is the console. Where a program's output goes to a file of its own, the console
        // goes to standard error, which keeps the output as the program wrote it.
        std::FILE* console = asked.what == settings::job::exec && !isatty(STDOUT_FILENO) ? stderr : stdout;
        handheld.serial.on_transmit = [console](u8 byte) { std::putc(byte, console); };
    }
    if (asked.log)
        monitor.on_log = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); };
    if (asked.profile)
        profile_.emplace(handheld.cpu, kernel);
    if (asked.trace_from)
        handheld.cpu.on_step = [this] { trace(); };
    // The stub is made while the message's arguments are evaluated, so it exists, and its port is
    // known, before the line is printed.
    if (asked.gdb_port)
        std::fprintf(stderr, "kavro: waiting for the debugger on 127.0.0.1:%u\n",
                     debugger_.emplace(handheld, monitor.view, *asked.gdb_port).port());
}

void session::exchange_serial()
{
    if (peer_)
        handheld.serial.send(peer_->to_handheld(handheld.time.now()));
}

// Each line has the count, the place and the word, and the registers that the line before it has changed.
void session::trace()
{
    const processor& cpu = handheld.cpu;
    if (cpu.instructions() < *asked_.trace_from)
        return;
    std::string line =
        format("%lu %08x %08x %s", cpu.instructions(), cpu.pc(), monitor.view.try_word(cpu.pc()).value_or(0),
               monitor.view.image().describe(cpu.pc()).c_str());
    // Register 0 is left out, being constant zero on MIPS. The saved copy starts as zeros, so the
    // first line lists every register in this range that is not zero.
    for (unsigned number = 1; number < instruction::discarded; number++)
        if (cpu.r[number] != traced_registers_[number])
            line += format(" $%u=%x", number, cpu.r[number]);
    traced_registers_ = cpu.r;
    std::fprintf(stderr, "%s\n", line.c_str());
}

std::string session::conclude()
{
    // Console output still in the buffer goes out before the reports on standard error, which
    // keeps the two in order on a terminal.
    std::fflush(stdout);
    // With --log the kernel log has already been copied as it came, so it is not printed twice.
    if (is_crash(handheld.ended()) && !asked_.log)
        std::fputs(monitor.log().c_str(), stderr);
    if (is_crash(handheld.ended()) || asked_.what == settings::job::boot)
        std::fprintf(stderr, "kavro: %s", monitor.report().c_str());
    if (!asked_.screenshot.empty())
        save_screenshot(handheld.screen, asked_.screenshot);
    if (!asked_.audio.empty())
        save_audio(handheld.audio, asked_.audio);
    if (profile_)
        std::fputs(profile_->table().c_str(), stderr);
    if (!asked_.stats)
        return {};
    std::string stats;
    if (std::optional<int> room = monitor.least_stack_room())
        stats += format("least kernel stack left: %d\n", *room);
    return stats + format("instructions: %lu\n", handheld.cpu.instructions());
}

} // namespace board
