// What every core file starts with, a process's or the kernel's: the ELF header for this machine, and
// notes named "CORE".
#pragma once

#include <kavro/abi/elf.h>

// The program headers, `segments` of them, follow it at once.
constexpr elf_header core_file_header(u16 segments)
{
    return {
        .e_magic = ELF_MAGIC,
        .e_class = ELFCLASS32,
        .e_data = ELFDATA2LSB,
        .e_ident_version = EV_CURRENT,
        .e_type = ET_CORE,
        .e_machine = EM_MIPS,
        .e_version = EV_CURRENT,
        .e_phoff = sizeof(elf_header),
        .e_ehsize = sizeof(elf_header),
        .e_phentsize = sizeof(elf_segment),
        .e_phnum = segments,
    };
}

// The descriptor, `size` bytes padded to a word, follows it.
constexpr elf_note core_note(u32 type, u32 size)
{
    return {sizeof elf_note::n_name, size, type, {'C', 'O', 'R', 'E'}};
}
