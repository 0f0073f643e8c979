// The IDE operations of a machine that has not supplied its own: no interfaces, and nothing to claim.

#include <asm/ide.h>
#include <kavro/core/log.h>

namespace {

[[noreturn]] void not_expected(const char* operation)
{
    panic("%s called - shouldn't happen", operation);
}

} // namespace

constinit const ide_platform_operations no_ide_ops = {
    .default_irq = [](u16) { return 0; },
    .default_io_base = [](unsigned) -> u16 { return 0; },
    .init_hwif_ports = [](ide_hw_ports&, u16, u16, int*) {},
    .request_irq = [](unsigned, irq_handler*, flags<irq_flag>, const char*, void*) -> int {
        not_expected("no_no_ide_request_irq");
    },
    .free_irq = [](unsigned, void*) { not_expected("no_ide_free_irq"); },
    .check_region = [](u16, unsigned) -> int { not_expected("no_ide_check_region"); },
    .request_region = [](u16, unsigned, const char*) { not_expected("no_ide_request_region"); },
    .release_region = [](u16, unsigned) { not_expected("no_ide_release_region"); },
};

constinit const ide_platform_operations* ide_platform_ops = &no_ide_ops;
