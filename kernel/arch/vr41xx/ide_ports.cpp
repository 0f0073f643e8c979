// IDE on the VR41xx boards: cards appear at the PC's port numbers, on an interrupt that must be probed for.

#include <asm/ide.h>
#include <kavro/core/resource.h>

namespace {

int vr41xx_ide_default_irq(u16)
{
    return 0;
}

u16 vr41xx_ide_default_io_base(unsigned index)
{
    static constexpr u16 bases[] = {0x1f0, 0x170};
    return index < array_size(bases) ? bases[index] : 0;
}

void vr41xx_ide_init_hwif_ports(ide_hw_ports& hw, u16 data_port, u16 control_port, int* irq)
{
    for (size_t i = 0; i < ide_task_file_ports; i++)
        hw.io_ports.numbers[i] = data_port + i;
    hw.io_ports[ide_port::control] = control_port ? control_port : data_port + ide_usual_control_offset;
    if (irq)
        *irq = 0;
}

// The card's line may serve other devices too, whatever the driver would like.
int vr41xx_ide_request_irq(unsigned irq, irq_handler* handler, flags<irq_flag>, const char* name,
                           void* device)
{
    return request_irq(irq, handler, irq_flag::shared, name, device);
}

int vr41xx_ide_check_region(u16 from, unsigned extent)
{
    return __check_region(ioport_resource, from, extent);
}

void vr41xx_ide_request_region(u16 from, unsigned extent, const char* name)
{
    __request_region(ioport_resource, from, extent, name);
}

void vr41xx_ide_release_region(u16 from, unsigned extent)
{
    __release_region(ioport_resource, from, extent);
}

} // namespace

constinit const ide_platform_operations vr41xx_ide_ops = {
    .default_irq = vr41xx_ide_default_irq,
    .default_io_base = vr41xx_ide_default_io_base,
    .init_hwif_ports = vr41xx_ide_init_hwif_ports,
    .request_irq = vr41xx_ide_request_irq,
    .free_irq = free_irq,
    .check_region = vr41xx_ide_check_region,
    .request_region = vr41xx_ide_request_region,
    .release_region = vr41xx_ide_release_region,
};
