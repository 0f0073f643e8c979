// Finding and loading a program's interpreter.
#include "interpreter.h"
#include <asm/cache.h>
#include <asm/uaccess.h>
#include <kavro/lib/string.h>

struct aout_header {
    u16 a_magic;
    u16 a_machine;
    u32 a_text;
    u32 a_data;
    u32 a_bss;
    u32 a_syms;
    u32 a_entry;
};

namespace {

constexpr size_t min_path_size = 2;
constexpr size_t max_path_size = PAGE_SIZE;

struct aout_layout {
    u16 magic;
    u32 file_offset;
    uintptr_t address;
};

constexpr aout_layout aout_layouts[] = {{0x107, 32, 0}, {0x10b, 1024, 0}, {0xcc, 0, PAGE_SIZE}};

const aout_layout* layout_of(const aout_header& header)
{
    for (const aout_layout& layout : aout_layouts) {
        if (layout.magic == header.a_magic)
            return &layout;
    }
    return nullptr;
}

} // namespace

int program_interpreter::find(binprm& exec, const elf_image& program)
{
    for (const elf_segment& segment : program.segments()) {
        if (segment.p_type != PT_INTERP)
            continue;
        if (int error = file_ ? -EINVAL : open(exec, segment))
            return error;
    }
    return file_ ? identify(exec) : 0;
}

int program_interpreter::open(binprm& exec, const elf_segment& name)
{
    if (name.p_filesz < min_path_size || name.p_filesz > max_path_size)
        return -ENOEXEC;
    owned<char> path(kmalloc_array<char>(name.p_filesz, MEM_KERNEL));
    if (!path)
        return -ENOMEM;
    if (int error = read_whole(*exec.file, name.p_offset, path.get(), name.p_filesz))
        return error;
    if (path[name.p_filesz - 1] != '\0')
        return -ENOEXEC;
    svr4 = strings_equal(path.get(), "/usr/lib/libc.so.1") || strings_equal(path.get(), "/usr/lib/ld.so.1");

    result<ref<file>> opened = open_exec(path.get());
    if (opened)
        file_ = opened.take();
    return opened.error();
}

int program_interpreter::identify(binprm& exec)
{
    if (int error = read_whole(*file_, 0, exec.header, sizeof(elf_header), -ELIBBAD))
        return error;
    if (exec.header_as<elf_header>().e_magic == ELF_MAGIC)
        type = kind::elf;
    else if (layout_of(exec.header_as<aout_header>()))
        type = kind::aout;
    return type == kind::none ? -ELIBBAD : 0;
}

bool program_interpreter::map(const binprm& exec)
{
    return type == kind::elf ? map_elf(exec.header_as<elf_header>())
                             : map_aout(exec.header_as<aout_header>());
}

bool program_interpreter::map_elf(const elf_header& header)
{
    elf_image image(*file_, header);
    if (!image.loadable() || header.e_phentsize != sizeof(elf_segment) || image.table_size() > PAGE_SIZE)
        return false;
    if (image.read_segments() || image.map_segments(0) || image.map_bss())
        return false;
    base = image.placed.bias;
    entry = image.entry();
    return true;
}

// The file is read, not mapped, since its offset need not be that of a page.
bool program_interpreter::map_aout(const aout_header& header)
{
    const aout_layout& layout = *layout_of(header);
    u64 size = u64{header.a_text} + header.a_data;
    if (layout.address + size + header.a_bss > user_space_end)
        return false;
    if (map_anonymous(layout.address, size) ||
        read_whole(*file_, layout.file_offset, reinterpret_cast<void*>(layout.address), size))
        return false;
    _flush_cache_all();
    entry = header.a_entry;
    return map_anonymous(page_round_up(layout.address + size), header.a_bss) == 0;
}
