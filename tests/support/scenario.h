// The fixture of scenarios: it builds a handheld, boots an image on it, lets simulated time pass, and looks
// on from outside.
//
//     TEST_F(scenario, writes_a_file)
//     {
//         ext2_volume root = bare_root();
//         root.add_program("/sbin/init", guest_program("vfs", "write_checks"));
//         use_disk(drive_slot::hdc, root);
//         boot();
//         ASSERT_TRUE(run_until_checks_done(60s));
//         EXPECT_GT(checks().passed(), 0u);
//         EXPECT_EQ(run_to_end(10s), ending::powered_off);
//     }
//
// Set `hardware` and `command_line` and add disks before `boot`; reach the machine, its drives and the
// serial line after it, to inject faults before any instruction has run. A failing test prints its seed,
// how the run ended with a symbolised backtrace, the kernel log and the tail of the serial output. The run
// is the same every time; only `random()`, seeded from the test's name or from KAVRO_SEED, varies what a
// scenario chooses to vary.
#pragma once

#include "guest_reports.h"

#include <board/debug/kernel_monitor.h>
#include <board/host/ext2_volume.h>

#include <gtest/gtest.h>

#include <random>

namespace board {
inline void PrintTo(ending how, std::ostream* out)
{
    *out << to_string(how);
}
} // namespace board

namespace harness {

// The build's own files, and the sources.
fs::path build_folder();
fs::path source_folder();
fs::path kernel_image();                                                // build/kavro.elf
fs::path driver_image(std::string_view folder, std::string_view name);  // tests/FOLDER/drivers/NAME.cpp
fs::path guest_program(std::string_view folder, std::string_view name); // tests/FOLDER/guest/NAME.cpp

// What init runs as its command: /etc/exec holds the words, each ended by a NUL.
std::string exec_words(std::initializer_list<std::string_view> words);

// The system's own init on the volume, running the guest program NAME of tests/FOLDER/guest as /exec/guest.
void add_guest_command(ext2_volume& root, std::string_view folder, std::string_view name);

// An 8 MB volume, with /tmp and /proc to mount on, on which init runs the guest program as its command.
ext2_volume guest_root(std::string_view folder, std::string_view name);

// A 16 MB volume of the built root tree, whose init runs the shell script.
ext2_volume shell_root(std::string_view script);

enum class drive_slot { hda, hdb, hdc, hdd }; // hdc is the CompactFlash card; hda the second drive

class scenario : public ::testing::Test {
public:
    machine_options hardware;
    std::string command_line = "root=/dev/hdc rw"; // more words can be given to `boot`
    bool take_guest_reports = true;                // the board consumes the checks' break code

    // Disks are files in the scenario's own folder, so that a judge such as e2fsck can read them after the
    // run. Cards are CompactFlash, the others hard disks.
    const fs::path& use_disk(drive_slot slot, const ext2_volume& volume);
    const fs::path& use_disk(drive_slot slot, const fs::path& raw_image); // a copy is used
    const fs::path& use_blank_disk(drive_slot slot, u32 megabytes);
    fs::path disk_file(drive_slot slot) const;
    const fs::path& folder() const { return folder_.path(); } // the scenario's own, kept after a failure
    ata_drive& drive(drive_slot slot);

    // Loads the image as the boot loader would, with `command_line` and then `options` as its arguments.
    // A bare-metal program is booted the same way and simply finds nothing of a kernel's.
    void boot(const fs::path& image = kernel_image(), std::string_view options = {});
    // Boots the image, with the kernel's command line `options`, from a card that holds nothing but the
    // guest program NAME of tests/FOLDER/guest, as /sbin/init.
    void boot_guest_as_init(std::string_view folder, std::string_view name,
                            const fs::path& image = kernel_image(), std::string_view options = {});

    // These give how the run has ended: ending::none while it goes on.
    ending run_for(duration span);
    ending run_to_end(duration limit);

    // Runs until the condition holds, looking at it every millisecond of simulated time and after every
    // report of a check. False if the run ended or the limit passed first.
    bool run_until(const std::function<bool()>& condition, duration limit);
    bool run_until_checks_done(duration limit);
    bool run_until_log(std::string_view text, duration limit);
    bool run_until_note(std::string_view text, duration limit); // a note of the guest's that holds the text
    bool run_until_output(std::string_view text, duration limit);

    // These throw before the boot.
    machine& handheld();
    kernel_monitor& monitor();
    const kernel_view& view() { return monitor().view; }
    guest_reports& checks();
    duration now() { return handheld().time.now(); }

    // The kernel log so far, and all that the handheld has sent on its serial line.
    const std::string& log() { return monitor().log(); }
    const std::string& output() const { return output_; }
    void type(std::string_view text) { handheld().serial.send(text); }

    // Faults that need more than a setting. Others are at hand: `drive(slot).faults`, `handheld().serial`,
    // `handheld().interrupts.force`, `handheld().ide1.stick_interrupt`, `handheld().set_bus_error`.
    void at(duration when, std::function<void()> action);
    void cut_power_after_writes(drive_slot slot, u32 sectors);

    u64 seed() const { return seed_; }
    std::mt19937_64& random() { return random_; }

    // How the run stands, as a failure prints it.
    std::string report();

protected:
    scenario();
    ~scenario() override;
    void TearDown() override;

private:
    struct disk {
        fs::path file;
        std::optional<mapped_file> mapping;
    };

    const fs::path& add_disk(drive_slot slot);

    u64 seed_;
    std::mt19937_64 random_;
    temporary_folder folder_;
    std::array<std::optional<disk>, 4> disks_;
    std::optional<elf_file> image_;
    std::unique_ptr<machine> machine_;
    std::unique_ptr<kernel_monitor> monitor_;
    std::unique_ptr<guest_reports> checks_;
    std::string output_;
};

} // namespace harness

// Scenarios speak the board's words and the harness's.
using namespace harness;
