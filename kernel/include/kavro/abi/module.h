// Loadable modules as a loader in user space sees them: the record at the start of an image, and the
// answers of the module calls.
#pragma once

#include <kavro/abi/types.h>

// All pointers are addresses in the module's memory, which create_module gave.
struct module_image_header {
    u32 size_of_struct; // 72
    u32 next;           // kept by the kernel
    u32 name;
    u32 size;
    u32 use_count;
    u32 flags; // only MODULE_AUTOCLEAN may be set
    u32 nsyms;
    u32 ndeps;
    u32 syms; // nsyms `module_image_symbol` records
    u32 deps; // ndeps `module_image_dependency` records
    u32 refs; // kept by the kernel
    u32 init;
    u32 cleanup;
    u32 ex_table_start;
    u32 ex_table_end;
    u32 persistent_start;
    u32 persistent_end;
    u32 can_unload;
};
static_assert(sizeof(module_image_header) == 72);

inline constexpr u32 MODULE_RUNNING = 1;
inline constexpr u32 MODULE_DELETED = 2;
inline constexpr u32 MODULE_AUTOCLEAN = 4;

struct module_image_symbol {
    u32 value;
    u32 name;
};

struct module_image_dependency {
    u32 needed;   // the record of the module depended on
    u32 referrer; // set by the kernel
    u32 next_referrer;
};

// What get_kernel_syms writes: "#name" for each module, then its symbols; the kernel's own is "#".
struct kernel_symbol_record {
    u32 value;
    char name[60];
};
static_assert(sizeof(kernel_symbol_record) == 64);

// The questions of query_module; the first asks only whether the call exists.
inline constexpr int QM_EXISTS = 0;
inline constexpr int QM_MODULES = 1;
inline constexpr int QM_DEPS = 2;
inline constexpr int QM_REFS = 3;
inline constexpr int QM_SYMBOL = 4;
inline constexpr int QM_INFO = 5;

struct module_info_record {
    u32 address;
    u32 size;
    u32 flags;
    s32 use_count;
};
