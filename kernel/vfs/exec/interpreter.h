// The dynamic linker that an ELF program names. It may be an ELF file itself, or an a.out one.
#pragma once

#include "elf_image.h"

class program_interpreter {
public:
    enum class kind { none, aout, elf };

    // Opens the one that the program names, if it does. Uses `exec.header` for its first bytes.
    int find(binprm& exec, const elf_image& program);

    // Tells whether it could, and if so sets `base` and `entry`.
    bool map(const binprm& exec);

    kind type = kind::none;
    bool svr4 = false; // by its name, the program follows that system's conventions
    uintptr_t base = 0;
    uintptr_t entry = 0;

private:
    int open(binprm& exec, const elf_segment& name);
    int identify(binprm& exec);
    bool map_elf(const elf_header& header);
    bool map_aout(const struct aout_header& header);

    ref<file> file_;
};
