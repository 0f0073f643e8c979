// The list of modules.
#include <asm/traps.h>
#include <kavro/core/module.h>

namespace {

constinit module kernel_module = {.ex_table_start = __ex_table_begin, .ex_table_end = __ex_table_end};

} // namespace

constinit slist<module, &module::next> module_list(&kernel_module);

int format_module_list(char*)
{
    return 0;
}

int format_ksyms(char*, char*&, off_t, int)
{
    return 0;
}
