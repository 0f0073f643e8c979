// 32-bit little-endian ELF files: programs, the auxiliary vector that they start with, and core files.
#pragma once

#include <kavro/abi/time.h>

// Gives the byte layouts shared with ELF files and with programs that read them: a header leads
// through e_phoff and e_phnum to the segments, and a core file carries its process state in notes.
// The magic is compared as one little-endian word, so the file's bytes 7f 45 4c 46 read as
// 0x464c457f. Field order and width are fixed by the format, and the assertions pin the sizes of
// most records.
inline constexpr u32 ELF_MAGIC = 0x464c457f; // "\177ELF"
inline constexpr u8 ELFCLASS32 = 1;
inline constexpr u8 ELFDATA2LSB = 1;
inline constexpr u8 EV_CURRENT = 1;

inline constexpr u16 ET_REL = 1;
inline constexpr u16 ET_EXEC = 2;
inline constexpr u16 ET_DYN = 3;
inline constexpr u16 ET_CORE = 4;

inline constexpr u16 EM_MIPS = 8;
inline constexpr u16 EM_MIPS_RS3_LE = 10;
// A mask for e_flags, not a flag: the top four bits form one number, so compare the masked value
// as a whole.
inline constexpr u32 EF_MIPS_ARCH = 0xf0000000; // 0 for MIPS I

// The first five fields fill the 16 identification bytes (4 + 1 + 1 + 1 + 9), which puts e_type at
// offset 16.
struct elf_header {
    u32 e_magic;
    u8 e_class;
    u8 e_data;
    u8 e_ident_version;
    u8 e_padding[9];
    u16 e_type;
    u16 e_machine;
    u32 e_version;
    u32 e_entry;
    u32 e_phoff;
    u32 e_shoff;
    u32 e_flags;
    u16 e_ehsize;
    u16 e_phentsize;
    u16 e_phnum;
    u16 e_shentsize;
    u16 e_shnum;
    u16 e_shstrndx;
};
static_assert(sizeof(elf_header) == 52);

inline constexpr u32 PT_LOAD = 1;
inline constexpr u32 PT_INTERP = 3;
inline constexpr u32 PT_NOTE = 4;

inline constexpr u32 PF_X = 1;
inline constexpr u32 PF_W = 2;
inline constexpr u32 PF_R = 4;

// Where p_memsz exceeds p_filesz, the rest of the segment is zero-filled memory.
struct elf_segment {
    u32 p_type;
    u32 p_offset;
    u32 p_vaddr;
    u32 p_paddr;
    u32 p_filesz;
    u32 p_memsz;
    u32 p_flags;
    u32 p_align;
};
static_assert(sizeof(elf_segment) == 32);

// Ends the vector; a reader walks the entries until it meets this type.
inline constexpr u32 AT_NULL = 0;
inline constexpr u32 AT_PHDR = 3;
inline constexpr u32 AT_PHENT = 4;
inline constexpr u32 AT_PHNUM = 5;
inline constexpr u32 AT_PAGESZ = 6;
inline constexpr u32 AT_BASE = 7;
inline constexpr u32 AT_FLAGS = 8;
inline constexpr u32 AT_ENTRY = 9;
inline constexpr u32 AT_UID = 11;
inline constexpr u32 AT_EUID = 12;
inline constexpr u32 AT_GID = 13;
inline constexpr u32 AT_EGID = 14;
inline constexpr u32 AT_HWCAP = 16;

struct auxiliary_entry {
    u32 type;
    u32 value;
};

// The notes of a core file. All are named "CORE", without a terminator.
inline constexpr u32 NT_PRSTATUS = 1;
inline constexpr u32 NT_PRFPREG = 2;
inline constexpr u32 NT_PRPSINFO = 3;
inline constexpr u32 NT_TASKSTRUCT = 4;

// Takes 16 bytes with its name, and n_descsz bytes of data follow.
struct elf_note {
    u32 n_namesz;
    u32 n_descsz;
    u32 n_type;
    char n_name[4];
};

struct core_family {
    pid_t pid, ppid, pgrp, sid;
};

// Register n lies in pr_reg[6 + n], so LO is pr_reg[38] and EPC pr_reg[40].
struct core_status {
    int pr_signo, pr_code, pr_errno;
    s16 pr_cursig;
    s16 pr_padding;
    u32 pr_sigpend; // the first 32 signals
    u32 pr_sighold;
    core_family pr_family;
    timeval pr_utime, pr_stime, pr_cutime, pr_cstime;
    u32 pr_reg[45]; // six unused words, registers 0-31, LO, HI, EPC, BadVAddr, Status, Cause, and a 0
    int pr_fpvalid;
};
static_assert(sizeof(core_status) == 256);

struct core_process_info {
    u8 pr_state;
    char pr_sname;
    u8 pr_zomb;
    s8 pr_nice;
    u32 pr_flag;
    uid_t pr_uid;
    gid_t pr_gid;
    core_family pr_family;
    char pr_fname[16];
    char pr_psargs[80];
};
static_assert(sizeof(core_process_info) == 128);

inline constexpr size_t core_fp_registers_size = 264;
