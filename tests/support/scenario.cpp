/*
 * Puts a simulated machine together for a test, runs it in slices of simulated time and gathers
 * what it says. Disks are prepared as files first; `boot` then creates the machine, its monitor
 * and the report taker, connects the disks and loads the image. The waiting methods build on one
 * loop that alternates between running the machine and testing a condition on the log, notes,
 * checks or serial output. After a failure, `TearDown` prints the gathered state and keeps the
 * disk files.
 */
#include "scenario.h"

#include <board/host/source_lines.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace harness {
namespace {

constexpr duration look_interval = 1ms;
constexpr size_t output_shown = 4000; // characters of the serial line in a failure report
constexpr size_t log_shown = 64000;   // and of the kernel log

constexpr const char* slot_names[] = {"hda", "hdb", "hdc", "hdd"};

// Without KAVRO_SEED the seed depends on the test's full name alone, so a test draws the same
// numbers whatever runs beside it. Base 0 lets the variable be decimal or, with 0x, hexadecimal.
u64 seed_for_this_test()
{
    if (const char* chosen = std::getenv("KAVRO_SEED"))
        return std::strtoull(chosen, nullptr, 0);
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "";
    u64 hash = 14695981039346656037ull; // FNV-1a: the same on every host
    for (char c : name)
        hash = (hash ^ u8(c)) * 1099511628211ull;
    return hash;
}

} // namespace

fs::path build_folder()
{
    return KAVRO_BUILD_FOLDER;
}

fs::path source_folder()
{
    return KAVRO_SOURCE_FOLDER;
}

fs::path kernel_image()
{
    return build_folder() / "kavro.elf";
}

fs::path driver_image(std::string_view folder, std::string_view name)
{
    return build_folder() / "tests" / folder / "drivers" / (std::string(name) + ".elf");
}

fs::path guest_program(std::string_view folder, std::string_view name)
{
    return build_folder() / "tests" / folder / "guest" / name;
}

// The last word gets its NUL too: {"/bin/sh", "-c", "ls"} becomes 14 bytes, 8 + 3 + 3.
std::string exec_words(std::initializer_list<std::string_view> words)
{
    std::string text;
    for (std::string_view word : words)
        (text += word) += '\0';
    return text;
}

void add_guest_command(ext2_volume& root, std::string_view folder, std::string_view name)
{
    root.add_program("/sbin/init", build_folder() / "root/sbin/init");
    root.add_program("/exec/guest", guest_program(folder, name));
    root.add_file("/etc/exec", exec_words({"/exec/guest"}));
}

ext2_volume guest_root(std::string_view folder, std::string_view name)
{
    ext2_volume root = bare_root();
    // The field counts kilobytes, so 8 * KB of them make 8 MB.
    root.kilobytes = 8 * KB;
    root.add_directory("/tmp", 01777);
    root.add_directory("/proc", 0555);
    add_guest_command(root, folder, name);
    return root;
}

ext2_volume shell_root(std::string_view script)
{
    ext2_volume root = bare_root();
    root.kilobytes = 16 * KB;
    root.add_tree(build_folder() / "root");
    root.add_file("/etc/exec", exec_words({"/bin/sh", "-c", script}));
    return root;
}

scenario::scenario() : seed_(seed_for_this_test()), random_(seed_) {}

scenario::~scenario()
{
    // The machine's drives use the disks' mappings, and the monitor the image.
    checks_.reset();
    // The report taker had to go first: its destructor clears the hook in the machine's processor,
    // and it refers to the monitor's view.
    monitor_.reset();
    machine_.reset();
}

const fs::path& scenario::add_disk(drive_slot slot)
{
    if (machine_)
        throw std::logic_error("disks are added before the boot");
    // Using a slot again before the boot starts its entry afresh under the same file name, so the
    // later image replaces the earlier one.
    std::optional<disk>& place = disks_[int(slot)];
    place.emplace(folder_.path() / (std::string(slot_names[int(slot)]) + ".img"));
    return place->file;
}

const fs::path& scenario::use_disk(drive_slot slot, const ext2_volume& volume)
{
    const fs::path& file = add_disk(slot);
    volume.make(file);
    return file;
}

const fs::path& scenario::use_disk(drive_slot slot, const fs::path& raw_image)
{
    const fs::path& file = add_disk(slot);
    fs::copy_file(raw_image, file, fs::copy_options::overwrite_existing);
    return file;
}

const fs::path& scenario::use_blank_disk(drive_slot slot, u32 megabytes)
{
    const fs::path& file = add_disk(slot);
    write_file(file, {});
    // Resizing needs an existing file, hence the empty write before it. The added bytes read as
    // zeros, and the 64-bit product keeps sizes of 4 GB and more from wrapping.
    fs::resize_file(file, u64(megabytes) * MB);
    return file;
}

fs::path scenario::disk_file(drive_slot slot) const
{
    const std::optional<disk>& place = disks_[int(slot)];
    if (!place)
        throw std::logic_error(std::string("no disk in ") + slot_names[int(slot)]);
    return place->file;
}

ata_drive& scenario::drive(drive_slot slot)
{
    if (!machine_ || !disks_[int(slot)])
        throw std::logic_error(std::string("no drive ") + slot_names[int(slot)] + " yet");
    // Slots 0 and 1 are on the first channel, 2 and 3 on the second; the remainder picks the
    // drive. So hdc, slot 2, is drive 0 of `ide1`.
    ide_channel& channel = slot <= drive_slot::hdb ? machine_->ide0 : machine_->ide1;
    return channel.drive(int(slot) % 2);
}

void scenario::boot_guest_as_init(std::string_view folder, std::string_view name, const fs::path& image,
                                  std::string_view options)
{
    ext2_volume root = bare_root();
    root.add_program("/sbin/init", guest_program(folder, name));
    use_disk(drive_slot::hdc, root);
    boot(image, options);
}

void scenario::boot(const fs::path& image, std::string_view options)
{
    if (machine_)
        throw std::logic_error("a scenario boots once");
    // Kept in a member because the monitor goes on using the image after `boot` returns.
    image_.emplace(image);
    machine_ = std::make_unique<machine>(hardware);
    monitor_ = std::make_unique<kernel_monitor>(*machine_, *image_);
    if (take_guest_reports) {
        checks_ = std::make_unique<guest_reports>(machine_->cpu, monitor_->view);
        // These failures are not fatal to the test: the guest runs on and can report more. A
        // report of an unknown call has no file, so it is shown without a source position.
        checks_->on_failure = [](const check_failure& failure) {
            if (failure.file.empty())
                ADD_FAILURE() << failure.message;
            else
                ADD_FAILURE_AT(failure.file.c_str(), failure.line) << failure.message;
        };
        checks_->on_done = [this](int) { machine_->pause(); };
    }

    for (int slot = 0; slot < 4; slot++) {
        if (!disks_[slot])
            continue;
        disk& each = *disks_[slot];
        ide_channel& channel = slot <= int(drive_slot::hdb) ? machine_->ide0 : machine_->ide1;
        auto model =
            slot == int(drive_slot::hdc) ? ata_drive::model::compact_flash : ata_drive::model::hard_disk;
        // The mapping is stored in the slot's entry, not in a local, because the drive works on
        // its bytes for as long as the machine lives.
        channel.connect(slot % 2, each.mapping.emplace(each.file).bytes(), model);
    }
    // Hooked up before the image is loaded, so that `output_` holds the serial line from its first
    // byte.
    machine_->serial.on_transmit = [this](u8 byte) { output_ += char(byte); };

    // Splitting at white space makes each word one argument: "root=/dev/hdc rw" with the options
    // "quiet" gives three. A single argument therefore cannot contain a space.
    std::istringstream words(command_line + " " + std::string(options));
    machine_->load(*image_, {std::istream_iterator<std::string>(words), {}});
}

ending scenario::run_for(duration span)
{
    // `now()` throws if nothing has booted, which guards the uses of `machine_` below it.
    duration until = now() + span;
    // The monitor may come back before `until` with the machine still going; the loop then runs it
    // for the rest of the span.
    while (machine_->ended() == ending::none && now() < until)
        monitor_->run_until(until);
    return machine_->ended();
}

ending scenario::run_to_end(duration limit)
{
    duration until = now() + limit;
    while (machine_->ended() == ending::none && now() < until)
        monitor_->run_until(until);
    return machine_->ended();
}

bool scenario::run_until(const std::function<bool()>& condition, duration limit)
{
    duration until = now() + limit;
    // The condition is tested before the end and the limit, so one that already holds costs no
    // simulated time, and one that came true in the last slice still counts.
    while (!condition()) {
        if (machine_->ended() != ending::none || now() >= until)
            return false;
        // The last slice is cut to fit: with a limit of 2.5 ms, full slices put the looks at 0, 1,
        // 2 and 2.5 ms.
        monitor_->run_until(std::min(until, now() + look_interval));
    }
    return true;
}

machine& scenario::handheld()
{
    if (!machine_)
        throw std::logic_error("no boot yet");
    return *machine_;
}

kernel_monitor& scenario::monitor()
{
    // Called only for its exception, which keeps the dereference below from meeting a null
    // pointer.
    handheld();
    return *monitor_;
}

guest_reports& scenario::checks()
{
    // A null `checks_` has two causes, and the message tells them apart by whether the machine
    // exists.
    if (!checks_)
        throw std::logic_error(machine_ ? "this scenario does not take guest reports" : "no boot yet");
    return *checks_;
}

bool scenario::run_until_checks_done(duration limit)
{
    return run_until([this] { return checks().done().has_value(); }, limit);
}

bool scenario::run_until_log(std::string_view text, duration limit)
{
    // The whole log is searched at each look, so text logged before the call satisfies it at once.
    return run_until([&] { return log().contains(text); }, limit);
}

bool scenario::run_until_note(std::string_view text, duration limit)
{
    return run_until(
        [&] {
            const std::vector<std::string>& notes = checks().notes();
            return std::any_of(notes.begin(), notes.end(),
                               [&](const std::string& note) { return note.find(text) != note.npos; });
        },
        limit);
}

bool scenario::run_until_output(std::string_view text, duration limit)
{
    return run_until([&] { return output_.contains(text); }, limit);
}

void scenario::at(duration when, std::function<void()> action)
{
    machine_->time.at(when, std::move(action));
}

void scenario::cut_power_after_writes(drive_slot slot, u32 sectors)
{
    // The count lives in the handler's own copy, hence `mutable`. With 3 sectors, power goes as
    // the third write is reported; with 0 it is never cut, and after the cut the handler does
    // nothing more.
    drive(slot).on_sector_written = [this, left = sectors](u32) mutable {
        if (left == 0)
            return;
        left--;
        if (left == 0)
            machine_->cut_power();
    };
}

std::string scenario::report()
{
    // Tests stream this into their assertion messages, so it answers before the boot too, where
    // `monitor_` is still null.
    if (!machine_)
        return "the scenario did not boot\n";
    std::string text = monitor_->report();
    if (checks_) {
        text += format("checks: %u passed, %zu failed%s\n", checks_->passed(), checks_->failures().size(),
                       checks_->done() ? format(", done with %d", *checks_->done()).c_str() : "");
        for (const std::string& note : checks_->notes())
            text += "  note: " + note + "\n";
    }
    return text;
}

void scenario::TearDown()
{
    if (!HasFailure())
        return;
    std::string text = format("seed %llu (KAVRO_SEED=%llu repeats it)\n", (unsigned long long)seed_,
                              (unsigned long long)seed_);
    text += report();
    if (machine_) {
        if (const std::string& all = log(); !all.empty()) {
            // Only the tail is printed, since the end of a run tells most about a failure: of
            // 70000 characters of log, the first 6000 are dropped and the heading says "its end".
            size_t shown = std::min(all.size(), log_shown);
            text += "--- kernel log" + std::string(shown < all.size() ? ", its end\n" : "\n") +
                    all.substr(all.size() - shown) + (all.ends_with('\n') ? "" : "\n");
        }
        if (!output_.empty()) {
            size_t shown = std::min(output_.size(), output_shown);
            text += "--- serial output" + std::string(shown < output_.size() ? ", its end\n" : "\n") +
                    output_.substr(output_.size() - shown) + "\n";
        }
        // Without a disk there is nothing in the folder to examine, so it is kept only when some
        // slot was filled.
        if (std::ranges::any_of(disks_, [](const auto& each) { return each.has_value(); })) {
            text += format("--- the disks are kept in %s\n", folder_.path().c_str());
            folder_.keep();
        }
    }
    std::fputs(text.c_str(), stderr);
}

} // namespace harness
