// Which processor and machine this is, and how to stop it.
#pragma once

#include <kavro/lib/types.h>

// clang-format off
enum class cpu : int {
    unknown, r2000, r3000, r3000a, r3041, r3051, r3052, r3081, r3081e,
    r4000pc, r4000sc, r4000mc, r4200, r4400pc, r4400sc, r4400mc, r4600,
    r6000, r6000a, r8000, r10000,
    r4300, r4650, r4700, r5000, r5000a, r4640, nevada, vr41xx, r39xx,
};
// clang-format on

extern cpu cpu_type;

template <typename... Types>
bool cpu_is(Types... types)
{
    return ((cpu_type == types) || ...);
}

// Those with a secondary cache that traps when one line is reached under two colours.
inline bool cpu_checks_virtual_coherency()
{
    return cpu_is(cpu::r4000sc, cpu::r4000mc, cpu::r4400sc, cpu::r4400mc);
}

// The family, and the machine within it.
extern int machine_group;
extern int machine_type;
extern int EISA_bus;

// The text of /proc/cpuinfo.
int format_cpuinfo(char* page);

// The command line as it was before it was cut into words.
inline constexpr size_t command_line_size = 80;
extern char command_line_copy[command_line_size];

bool vr41xx_page_is_ram(u32 frame);

// A halt or power-off returns if the machine is woken again.
void machine_restart(const char* command);
void machine_halt();
void machine_power_off();
