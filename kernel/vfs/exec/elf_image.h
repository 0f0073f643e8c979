// An ELF file on its way into memory: what programs, interpreters and libraries have in common.
#pragma once

#include <kavro/abi/elf.h>
#include <kavro/abi/errno.h>
#include <kavro/lib/span.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/binprm.h>

// Reads exactly so many bytes: 0, the read's error, or `if_short`.
int read_whole(file& from, u32 offset, void* buffer, size_t count, int if_short = -ENOEXEC);

// These two take `map_sem`, and give 0 or an error. The first maps the whole pages between its addresses.
int elf_map_bss(uintptr_t start, uintptr_t end);
int map_anonymous(uintptr_t address, size_t length);

// Clears from the address to the end of its page, where that can be written.
void elf_clear_tail(uintptr_t address);

class elf_image {
public:
    // Where the segments lie, once they are mapped.
    struct extent {
        uintptr_t bias = 0;       // added to every address in the file
        uintptr_t file_start = 0; // where its first byte would be
        uintptr_t code_start = max_of<uintptr_t>;
        uintptr_t code_end = 0;
        uintptr_t data_start = 0;
        uintptr_t data_end = 0; // of what comes from the file
        uintptr_t bss_end = 0;
    };

    elf_image(file& source, const elf_header& first_bytes) : header(first_bytes), source_(source) {}

    // Whether it is a program or a shared object for this machine, in a file that can be mapped.
    bool loadable() const;

    size_t table_size() const { return header.e_phnum * sizeof(elf_segment); }

    // -ENOEXEC for a table that is cut short, or a segment that does not fit into user space.
    int read_segments();
    span<const elf_segment> segments() const { return {table_.get(), header.e_phnum}; }

    // The address, or an error.
    long map_segment(const elf_segment& segment, uintptr_t bias, unsigned protection,
                     unsigned map_flags) const;

    // A shared object goes wherever its first segment finds room.
    int map_segments(unsigned map_flags);

    // Zeroed memory behind what the file supplies.
    int map_bss() const;

    uintptr_t entry() const { return header.e_entry + placed.bias; }

    const elf_header header;
    extent placed;

private:
    void record(const elf_segment& segment);

    file& source_;
    owned<elf_segment> table_;
};

int elf_map_library(file& library);
bool elf_core_dump(int signal, const exception_frame& frame, file& core);
