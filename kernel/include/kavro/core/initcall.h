// Set-up that may sleep: the init thread runs each of these routines once, before it mounts the root.
//
//     BOOT_CODE void ext2_fs_init() { ... }
//     INITCALL(ext2_fs_init);
//
// arch/kernel.ld gives the order, by name. Routines that it does not name come last, in link order.
#pragma once

#include <kavro/lib/types.h>

using initcall = void (*)();

#define INITCALL(routine)                                                                                    \
    [[gnu::used, gnu::section(".initcall." #routine)]] static constinit initcall initcall_##routine = routine
