// Costs of the kernel as a whole: its size, and what it takes to reach the shell.
#include "bench.h"

#include <board/host/ext2_volume.h>

namespace {

using namespace board;

constexpr std::string_view shell_prompt = "# ";
constexpr u32 least_ram_accepted = 2; // megabytes

// From power-on to the shell's prompt on the serial line, on a fresh root with the build's programs. Gives
// the instructions executed, or 0 if the prompt never came.
u64 instructions_to_prompt(u32 ram_megabytes)
{
    temporary_folder folder;
    ext2_volume root = bare_root();
    root.kilobytes = 8 * KB;
    root.add_tree(bench::build_folder() / "root");
    fs::path card = folder.path() / "card.img";
    root.make(card);
    mapped_file medium(card);

    elf_file image(bench::build_folder() / "kavro.elf");
    auto handheld = std::make_unique<machine>(machine_options{.ram_megabytes = ram_megabytes});
    kernel_monitor monitor(*handheld, image);
    handheld->ide1.connect(0, medium.bytes(), ata_drive::model::compact_flash);
    std::string output;
    handheld->serial.on_transmit = [&](u8 byte) {
        output += char(byte);
        if (output.ends_with(shell_prompt))
            handheld->pause();
    };
    handheld->load(image, {"root=/dev/hdc", "rw"});
    monitor.run_until(60s);
    return output.ends_with(shell_prompt) ? handheld->cpu.instructions() : 0;
}

} // namespace

// What the boot loader copies: code, read-only data and initialised data, but not the zeroed memory.
BENCH_COST("kernel image: code and data", "KB", bench::at_most(1024), 0)
{
    elf_file image(bench::build_folder() / "kavro.elf");
    double bytes = 0;
    for (const elf_file::segment& each : image.segments())
        bytes += double(each.bytes.size());
    return bytes / KB;
}

BENCH_COST("kernel: power-on to the shell prompt", "boot", bench::no_target, 0)
{
    u64 instructions = instructions_to_prompt(machine_options{}.ram_megabytes);
    if (!instructions)
        throw std::runtime_error("the kernel did not reach the shell");
    return double(instructions);
}

// Tries the sizes up from the least that the kernel accepts.
BENCH_COST("least RAM that reaches the shell prompt", "MB", bench::at_most(4), 0)
{
    for (u32 megabytes = least_ram_accepted; megabytes <= machine::most_ram_megabytes; megabytes++)
        if (instructions_to_prompt(megabytes))
            return megabytes;
    throw std::runtime_error("the kernel did not reach the shell with any size of RAM");
}
