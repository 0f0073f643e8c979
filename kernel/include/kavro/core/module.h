// The record of a loadable module, and the pins that keep it loaded while its code is in use.
#pragma once

#include <asm/irqflags.h>
#include <kavro/lib/flags.h>
#include <kavro/lib/list.h>

struct extable_entry;
struct module;

enum class module_flag : u32 {
    running = 1,
    deleted = 2,
    autoclean = 4, // the clean-up pass may remove it
    visited = 8,   // used since the last pass
    used_once = 0x10,
    just_freed = 0x20, // lost its last referrer in this pass
    initializing = 0x40,
};
FLAG_ENUM(module_flag);

struct module_symbol {
    uintptr_t value;
    const char* name;
};

struct module_dependency {
    module* needed;
    module* referrer;
    module_dependency* next_referrer;
};

// The loader in user space builds it, at the start of the module's image.
struct module {
    u32 size_of_struct = 0;
    module* next = nullptr;
    const char* name = nullptr;
    u32 size = 0;
    int use_count = 0;
    ::flags<module_flag> flags = {};
    u32 nsyms = 0;
    u32 ndeps = 0;
    const module_symbol* syms = nullptr;
    module_dependency* deps = nullptr;
    module_dependency* refs = nullptr;
    int (*init)() = nullptr;
    void (*cleanup)() = nullptr;
    const extable_entry* ex_table_start = nullptr;
    const extable_entry* ex_table_end = nullptr;
    const void* persistent_start = nullptr;
    const void* persistent_end = nullptr;
    int (*can_unload)() = nullptr; // 0 when it may go
};
static_assert(sizeof(module) == 72);

// The newest first, and the kernel's own record last.
extern slist<module, &module::next> module_list;

// In all three a null module stands for the kernel itself, which needs no pin.

// For a module that the caller knows to be pinned already.
inline void module_get(module* owner)
{
    if (!owner)
        return;
    irq_guard guard;
    owner->use_count++;
    owner->flags.set(module_flag::visited | module_flag::used_once);
}

// Fails for one that is being deleted.
[[nodiscard]] inline bool module_try_get(module* owner)
{
    if (owner && owner->flags.has(module_flag::deleted))
        return false;
    module_get(owner);
    return true;
}

inline void module_put(module* owner)
{
    if (!owner)
        return;
    irq_guard guard;
    owner->use_count--;
    owner->flags.set(module_flag::visited);
}

// The /proc texts of the modules and of the symbols that the kernel and its modules export.
int format_module_list(char* page);
int format_ksyms(char* page, char*& start, off_t offset, int count);
