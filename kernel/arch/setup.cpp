// The machine's share of start-up: from the image entry to the generic start-up, and back for the
// VR41xx machine set-up and the command line.
#include "boot.h"
#include "cp0.h"
#include "entries.h"
#include <asm/delay.h>
#include <asm/ide.h>
#include <asm/io.h>
#include <asm/setup.h>
#include <asm/vr41xx.h>
#include <kavro/core/log.h>
#include <kavro/core/task.h>
#include <kavro/lib/string.h>
#include <kavro/memory/page.h>

// Takes the machine from the image entry to kernel_boot, then gives it its port bases, IDE
// operations, PCMCIA windows and the hooks through which it restarts and stops. arch_early_setup
// comes first. arch_machine_setup later refuses a foreign machine group, runs the VR41xx steps and
// returns the command line, having kept a second copy. Among those steps the bases must precede
// the controller, whose last write goes to an address built from isa_memory_base.
char loader_command_line[command_line_size];
char command_line_copy[command_line_size];
uintptr_t mips_io_port_base;
uintptr_t isa_memory_base;

// Null until vr41xx_machine_setup fills them in, so machine_restart, machine_halt and
// machine_power_off may be called only after it.
void (*machine_restart_hook)(const char* command);
void (*machine_halt_hook)();
void (*machine_power_off_hook)();

namespace {

constexpr uintptr_t vr41xx_io_port_base = 0xb5000000;
constexpr uintptr_t vr41xx_isa_memory_base = 0xb0000000;

constexpr u32 pcmcia_index_port = 0x3e0;
constexpr u32 pcmcia_data_port = 0x3e1;
constexpr u8 first_window_register = 2;
constexpr u32 card_enable_offset = 0x10200;

// The controller's windows and timings, from register 2 on.
BOOT_CONST constexpr u8 pcmcia_windows[] = {
    0x90, 0x63, 0x00, 0x35, 0x00, 0x55, 0x76, 0x03, 0x77, 0x03, 0x70, 0x01, 0x78,
    0x01, 0x10, 0x00, 0x1f, 0x00, 0xf0, 0x7f, 0x00, 0x00, 0x20, 0x00, 0xe4, 0x00,
    0xe0, 0x3f, 0x00, 0x02, 0xe5, 0x00, 0xed, 0x00, 0x1b, 0x3f, 0x00, 0x00, 0xee,
    0x00, 0xf6, 0x00, 0x00, 0x00, 0x00, 0x01, 0xf7, 0x00, 0xff, 0x00, 0x00, 0x00,
};
static_assert(sizeof pcmcia_windows == 52);

char command_line[command_line_size];

BOOT_CODE void pcmcia_ctrl_write(u8 index, u8 value)
{
    // The index selects the register that the data port then reaches, so the two writes must stay
    // together and in this order.
    outb(index, pcmcia_index_port);
    outb(value, pcmcia_data_port);
}

BOOT_CODE void program_pcmcia_controller()
{
    pcmcia_ctrl_write(first_window_register, 0x10);
    udelay(1);
    // The 52 bytes go to registers 2 to 53. Register 2, given 0x10 above, ends at 0x90.
    for (size_t i = 0; i < sizeof pcmcia_windows; i++)
        pcmcia_ctrl_write(first_window_register + i, pcmcia_windows[i]);
    // The table left 0 in this register; it gets its final value once the others are set.
    pcmcia_ctrl_write(6, 0xdf);
    // From the table's 0x63, bit 0x40 drops for at least a microsecond and rises again. Another 30
    // ms pass before the write through isa_memory_base.
    pcmcia_ctrl_write(3, 0x23);
    udelay(1);
    pcmcia_ctrl_write(3, 0x63);
    mdelay(30);
    *reinterpret_cast<volatile u8*>(isa_memory_base + card_enable_offset) = 0x43;
}

BOOT_CODE void vr41xx_late_setup_hook() {}

} // namespace

BOOT_CODE void vr41xx_machine_setup()
{
    mips_io_port_base = vr41xx_io_port_base;
    isa_memory_base = vr41xx_isa_memory_base;
    ide_platform_ops = &vr41xx_ide_ops;
    program_pcmcia_controller();
    machine_restart_hook = vr41xx_restart;
    machine_halt_hook = vr41xx_power_off;
    machine_power_off_hook = vr41xx_power_off;
    vr41xx_late_setup_hook();
    giuinfo_proc_init();
}

BOOT_CODE char* arch_machine_setup()
{
    ide_platform_ops = &no_ide_ops;
    if (machine_group != machine_group_vr41xx)
        panic("Unsupported architecture");
    vr41xx_machine_setup();
    copy_string(command_line, loader_command_line);
    memcpy(command_line_copy, command_line, sizeof command_line_copy);
    // memcpy takes the array as it stands, so this byte guarantees that the string ends.
    command_line_copy[command_line_size - 1] = '\0';
    arch_paging_init();
    return command_line;
}

// Coprocessor 0 only, 32-bit addressing, then the generic start-up.
BOOT_CODE void arch_early_setup(int count, char** arguments)
{
    make_idle_task();
    probe_cpu();
    vr41xx_firmware_init(count, arguments);
    load_mmu();
    cp0::status::change(status_other_cops_usable | status_wide_addresses, status_cop0_usable);
    kernel_boot();
}

void machine_restart(const char* command)
{
    machine_restart_hook(command);
}

void machine_halt()
{
    machine_halt_hook();
}

void machine_power_off()
{
    machine_power_off_hook();
}
