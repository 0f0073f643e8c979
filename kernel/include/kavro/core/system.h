// The system's names, and stopping it.
#pragma once

#include <kavro/abi/system.h>
#include <kavro/core/notifier.h>
#include <kavro/core/semaphore.h>

#define KAVRO_RELEASE "1.0.0"
#define KAVRO_VERSION "#1 Sun Dec 27 00:00:00 UTC 2026"

extern utsname system_utsname;
extern rw_semaphore uts_sem;

// The events of the reboot chain. A restart's data is its command, or null.
inline constexpr u32 reboot_event_restart = 1;
inline constexpr u32 reboot_event_halt = 2;
inline constexpr u32 reboot_event_power_off = 3;

int register_reboot_notifier(notifier_block& block);
int unregister_reboot_notifier(notifier_block& block);

// Tells init, with SIGPWR, to start nothing more, ends every program but init as a shutdown does, writes
// every volume back and leaves each that it can clean, then halts the machine. It sleeps, so it is for
// process context.
[[noreturn]] void sync_and_halt();

// The keyboard's reboot request: restarts at once, or asks init to.
void handle_reboot_key();
