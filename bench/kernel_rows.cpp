// Costs of the kernel as a whole.
#include "bench.h"

#include <board/host/ext2_volume.h>

namespace {

using namespace board;

// From power-on to the shell's prompt on the serial line, on a fresh root with the build's programs.
BENCH_ROW("kernel: power-on to the shell prompt")
{
    temporary_folder folder;
    ext2_volume root = bare_root();
    root.kilobytes = 8 * KB;
    root.add_tree(bench::build_folder() / "root");
    fs::path card = folder.path() / "card.img";
    root.make(card);
    mapped_file medium(card);

    elf_file image(bench::build_folder() / "kavro.elf");
    auto handheld = std::make_unique<machine>();
    kernel_monitor monitor(*handheld, image);
    handheld->ide1.connect(0, medium.bytes(), ata_drive::model::compact_flash);
    std::string output;
    handheld->serial.on_transmit = [&](u8 byte) {
        output += char(byte);
        if (output.ends_with("# "))
            handheld->pause();
    };
    handheld->load(image, {"root=/dev/hdc", "rw"});
    monitor.run_until(60s);
    if (!output.ends_with("# "))
        throw std::runtime_error("the kernel did not reach the shell: " + monitor.report());
    return handheld->cpu.instructions();
}

} // namespace
