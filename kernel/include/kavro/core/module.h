// The record of a loadable module, and the pins that keep it loaded while its code is in use.
#pragma once

#include <asm/irqflags.h>
#include <kavro/lib/flags.h>
#include <kavro/lib/list.h>
#include <kavro/lib/user_ptr.h>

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

// The newest first, and the kernel's own record last, which carries the kernel's exported symbols.
extern slist<module, &module::next> loaded_modules;

// The kernel's table of exported symbols, which the linker gathers from `EXPORT_SYMBOL` lines.
extern "C" const module_symbol __start___ksymtab[], __stop___ksymtab[];

// Adds `symbol`, an object or function with external linkage, to the table under its plain name. It belongs
// in the body of a function that is never called: the record is placed by the assembler alone.
#define EXPORT_SYMBOL(symbol) EXPORT_SYMBOL_AS(symbol, #symbol)
#define EXPORT_SYMBOL_AS(symbol, name)                                                                       \
    asm volatile(".pushsection __ksymtab,\"a\"\n\t.balign 4\n\t.word %0\n\t.word 1f\n\t.popsection\n\t"      \
                 ".pushsection .rodata.ksymstr,\"aMS\",@progbits,1\n1:\t.asciz \"" name "\"\n\t.popsection"  \
                 :                                                                                           \
                 : "i"(&(symbol)))

// The value of a symbol that a live module, or the kernel (with the name ""), exports; 0 when none does.
// Without a module name, the first that has the symbol.
uintptr_t get_module_symbol(const char* module_name, const char* symbol_name);

// The module calls.
long sys_create_module(user_ptr<const char> name, size_t size);
long sys_init_module(user_ptr<const char> name, uintptr_t image);
long sys_delete_module(user_ptr<const char> name);
long sys_get_kernel_syms(uintptr_t table);
long sys_query_module(user_ptr<const char> name, int which, uintptr_t buffer, size_t size, user_ptr<u32> ret);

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

// Counts the kernel's own exported symbols into its module record; an early step of start-up.
void kernel_symbols_init();
