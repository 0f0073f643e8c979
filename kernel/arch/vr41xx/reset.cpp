// Restarting and stopping a VR41xx machine.
#include "../boot.h"
#include "../instruction.h"
#include <asm/delay.h>
#include <asm/vr41xx.h>
#include <kavro/core/log.h>

namespace {

constexpr u32 deadman_patience_ms = 2000;
constexpr uintptr_t reset_address = 0xbfc00000;

} // namespace

// The deadman switch resets the other units too; the jump only starts the firmware again.
void vr41xx_restart(const char*)
{
    printk("try deadman reset\n");
    dsu::clear.write(1);
    dsu::period.write(1);
    dsu::control.write(1);
    mdelay(deadman_patience_ms);

    printk("try jump start address\n");
    reinterpret_cast<void (*)()>(reset_address)();
}

void vr41xx_power_off()
{
    execute<hibernate_instruction>();
}
