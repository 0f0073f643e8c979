// Mapping the segments of an ELF file, and the libraries that are nothing but one segment.
//
// `map_sem` is held around each mapping and never across a store to the program's memory, which may fault.
#include "elf_image.h"
#include <asm/uaccess.h>
#include <kavro/memory/mm.h>

namespace {

constexpr u16 max_library_segments = 2;

bool fits_user_space(const elf_segment& segment)
{
    return segment.p_filesz <= segment.p_memsz && segment.p_vaddr <= user_space_end &&
           segment.p_memsz <= user_space_end - segment.p_vaddr;
}

unsigned protection_of(const elf_segment& segment)
{
    return (segment.p_flags & PF_R ? PROT_READ : 0) | (segment.p_flags & PF_W ? PROT_WRITE : 0) |
           (segment.p_flags & PF_X ? PROT_EXEC : 0);
}

const elf_segment* only_loadable(span<const elf_segment> segments)
{
    const elf_segment* found = nullptr;
    for (const elf_segment& segment : segments) {
        if (segment.p_type == PT_LOAD && exchange(found, &segment))
            return nullptr;
    }
    return found;
}

} // namespace

int read_whole(file& from, u32 offset, void* buffer, size_t count, int if_short)
{
    long got = kernel_read(from, offset, buffer, count);
    return got < 0 ? got : static_cast<size_t>(got) == count ? 0 : if_short;
}

int map_anonymous(uintptr_t address, size_t length)
{
    sem_guard guard(current->mm->map_sem);
    long mapped = do_brk(address, length);
    return is_error_value(mapped) ? mapped : 0;
}

int elf_map_bss(uintptr_t start, uintptr_t end)
{
    if (end > user_space_end)
        return -ENOMEM;
    start = page_round_up(start);
    end = page_round_up(end);
    return start < end ? map_anonymous(start, end - start) : 0;
}

void elf_clear_tail(uintptr_t address)
{
    (void)clear_user(user_ptr<void>(address), page_round_up(address) - address);
}

bool elf_image::loadable() const
{
    return header.e_magic == ELF_MAGIC && (header.e_type == ET_EXEC || header.e_type == ET_DYN) &&
           (header.e_machine == EM_MIPS || header.e_machine == EM_MIPS_RS3_LE) &&
           operation_of(source_, &file_operations::mmap);
}

int elf_image::read_segments()
{
    table_.reset(kmalloc_array<elf_segment>(header.e_phnum, MEM_KERNEL));
    if (!table_)
        return -ENOMEM;
    if (int error = read_whole(source_, header.e_phoff, table_.get(), table_size()))
        return error;
    for (const elf_segment& segment : segments()) {
        if (segment.p_type == PT_LOAD && !fits_user_space(segment))
            return -ENOEXEC;
    }
    return 0;
}

long elf_image::map_segment(const elf_segment& segment, uintptr_t bias, unsigned protection,
                            unsigned map_flags) const
{
    size_t lead = offset_in_page(segment.p_vaddr);
    size_t length = lead + segment.p_filesz;
    u32 offset = segment.p_offset - lead;
    if (u32 end; !is_aligned(offset, PAGE_SIZE) || !checked_add(offset, page_round_up(length), end))
        return -EINVAL;
    sem_guard guard(current->mm->map_sem);
    return do_mmap_pgoff(&source_, page_start(segment.p_vaddr) + bias, length, protection,
                         map_flags | MAP_PRIVATE | MAP_DENYWRITE, offset >> PAGE_SHIFT);
}

void elf_image::record(const elf_segment& segment)
{
    uintptr_t start = segment.p_vaddr + placed.bias;
    placed.code_start = min(placed.code_start, start);
    placed.data_start = max(placed.data_start, start);
    placed.data_end = max(placed.data_end, start + segment.p_filesz);
    placed.bss_end = max(placed.bss_end, start + segment.p_memsz);
    if (segment.p_flags & PF_X)
        placed.code_end = max(placed.code_end, start + segment.p_filesz);
}

int elf_image::map_segments(unsigned map_flags)
{
    bool first = true;
    for (const elf_segment& segment : segments()) {
        if (segment.p_type != PT_LOAD)
            continue;
        bool fixed = header.e_type == ET_EXEC || !first;
        long mapped =
            map_segment(segment, placed.bias, protection_of(segment), map_flags | (fixed ? MAP_FIXED : 0));
        if (is_error_value(mapped))
            return mapped;
        if (exchange(first, false)) {
            placed.bias = mapped - page_start(segment.p_vaddr);
            placed.file_start = segment.p_vaddr - segment.p_offset + placed.bias;
        }
        record(segment);
    }
    return 0;
}

int elf_image::map_bss() const
{
    if (int error = elf_map_bss(placed.data_end, placed.bss_end))
        return error;
    elf_clear_tail(placed.data_end);
    return 0;
}

int elf_map_library(file& library)
{
    elf_header header;
    if (read_whole(library, 0, &header, sizeof header))
        return -ENOEXEC;
    elf_image image(library, header);
    if (!image.loadable() || header.e_type != ET_EXEC || header.e_phnum > max_library_segments)
        return -ENOEXEC;
    if (int error = image.read_segments())
        return error;
    const elf_segment* segment = only_loadable(image.segments());
    if (!segment)
        return -ENOEXEC;

    long mapped = image.map_segment(*segment, 0, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_FIXED);
    if (is_error_value(mapped))
        return mapped;
    elf_clear_tail(segment->p_vaddr + segment->p_filesz);
    return elf_map_bss(segment->p_vaddr + segment->p_filesz, segment->p_vaddr + segment->p_memsz);
}
