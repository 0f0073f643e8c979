// /proc/kcore: the kernel's memory as an ELF core file, for a debugger with the image's symbols.
//
// Nothing is stored: each read builds the header from the list of kernel areas as it is at that moment,
// and copies the rest from memory. File offset H + (a - 0x80000000) holds the byte at kernel address a, where
// H is the header's size. Only RAM and the pages that an area has mapped are read; everything else, device
// registers and guard pages included, reads as zeros.
#include "proc_tree.h"

#include <asm/machine.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <kavro/abi/elf.h>
#include <kavro/core/capability.h>
#include <kavro/core/task.h>
#include <kavro/lib/string.h>
#include <kavro/memory/page.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/memory/slab.h>
#include <kavro/memory/vmalloc.h>
#include <kavro/vfs/core_file.h>

namespace {

constexpr u32 segment_rwx = PF_R | PF_W | PF_X;
constexpr size_t prstatus_size = 256;
constexpr size_t prpsinfo_size = 128;
constexpr size_t note_overhead = sizeof(elf_note); // with the name "CORE"
constexpr size_t psinfo_name_offset = 32;
constexpr size_t psinfo_args_offset = 48;
// Fills the record exactly: 48 + 80 is `prpsinfo_size`, 128.
constexpr size_t psinfo_args_size = 80;

constexpr size_t round_up_4(size_t n)
{
    // Gives 8 for both 5 and 8.
    return (n + 3) & ~size_t(3);
}

// Must equal what the three `put_note` calls in `build_kcore_header` write. Only the task needs
// rounding, as 256 and 128 are already multiples of 4.
constexpr size_t notes_size =
    note_overhead + prstatus_size + note_overhead + prpsinfo_size + note_overhead + round_up_4(sizeof(task));

bool counted(const kernel_vm_area& area)
{
    // Every walk of `vmlist` here must use this same test: the program table has room only for the
    // areas counted by `proc_kcore_size`, and a read must agree with the table about what is a
    // hole.
    return !area.flags.has(vmarea_flag::io_remap);
}

struct kcore_layout {
    size_t areas = 0;
    size_t header_size = PAGE_SIZE;
    u64 file_size = 0;
};

kcore_layout proc_kcore_size()
{
    kcore_layout layout;
    uintptr_t end = high_memory;
    for (kernel_vm_area& area : vmlist) {
        if (!counted(area))
            continue;
        layout.areas++;
        // Takes the highest end, so the order of the list does not matter. Gaps between areas
        // count towards the file's size and read as zeros.
        end = max(end, area.addr + area.size);
    }
    if (layout.areas) {
        // Two segments come on top of the areas, one for the notes and one for RAM; three areas
        // thus need five. The sum is then rounded up to whole pages: with pages of 4096 bytes,
        // 5000 becomes 8192.
        size_t raw = sizeof(elf_header) + sizeof(elf_segment) * (layout.areas + 2) + notes_size;
        layout.header_size = (raw + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    }
    layout.file_size = static_cast<u64>(end - cached_segment) + layout.header_size;
    return layout;
}

char* put_note(char* at, u32 type, const void* descriptor, size_t size)
{
    // The note records the true size, while the returned pointer skips the padding, so that the
    // next note starts on a multiple of 4. The padding is zero because the buffer was.
    elf_note note = core_note(type, static_cast<u32>(size));
    memcpy(at, &note, sizeof note);
    memcpy(at + note_overhead, descriptor, size);
    return at + note_overhead + round_up_4(size);
}

// Into a zeroed buffer of `layout.header_size` bytes.
void build_kcore_header(char* buffer, const kcore_layout& layout)
{
    elf_header header = core_file_header(static_cast<u16>(layout.areas + 2));
    memcpy(buffer, &header, sizeof header);
    auto* program = reinterpret_cast<elf_segment*>(buffer + sizeof header);
    u32 notes_offset = sizeof(elf_header) + sizeof(elf_segment) * (layout.areas + 2);
    program[0] = {.p_type = PT_NOTE, .p_offset = notes_offset, .p_filesz = notes_size};
    // RAM comes right after the header in the file, so offset `header_size` is the byte at
    // `cached_segment`. Its physical address is 0, hence no `p_paddr`.
    u32 ram = high_memory - cached_segment;
    program[1] = {.p_type = PT_LOAD,
                  .p_offset = static_cast<u32>(layout.header_size),
                  .p_vaddr = cached_segment,
                  .p_filesz = ram,
                  .p_memsz = ram,
                  .p_flags = segment_rwx,
                  .p_align = PAGE_SIZE};
    size_t index = 2;
    for (kernel_vm_area& area : vmlist) {
        if (!counted(area))
            continue;
        // With a header of 0x2000 bytes, an area at 0xc0001000 has offset 0x40001000 and lies at
        // 0x40003000 in the file. `proc_kcore_read` reverses this sum, so the two must change
        // together.
        u32 offset = area.addr - cached_segment;
        program[index++] = {.p_type = PT_LOAD,
                            .p_offset = static_cast<u32>(offset + layout.header_size),
                            .p_vaddr = area.addr,
                            .p_paddr = offset,
                            .p_filesz = area.size,
                            .p_memsz = area.size,
                            .p_flags = segment_rwx,
                            .p_align = PAGE_SIZE};
    }
    char* notes = buffer + notes_offset;
    // No registers are recorded; the note is all zeros.
    u8 status[prstatus_size] = {};
    notes = put_note(notes, NT_PRSTATUS, status, sizeof status);
    u8 info[prpsinfo_size] = {};
    info[1] = 'R';
    memcpy(info + psinfo_name_offset, "vmkavro", 7);
    // The limit keeps the copy inside the record. A command line of 80 characters or more fills
    // the field and has no terminator.
    memcpy(info + psinfo_args_offset, command_line_copy, strnlen(command_line_copy, psinfo_args_size));
    notes = put_note(notes, NT_PRPSINFO, info, sizeof info);
    // The task described is the one doing the read.
    put_note(notes, NT_TASKSTRUCT, current, sizeof(task));
}

// Where the byte at a kernel address lives now, or null when it reads as zero.
const u8* readable_kernel_byte(uintptr_t address)
{
    if (address >= cached_segment && address < high_memory)
        return reinterpret_cast<const u8*>(address);
    for (kernel_vm_area& area : vmlist) {
        if (!counted(area) || address < area.addr || address >= area.addr + area.size)
            continue;
        // Mapped areas are looked up in the page tables by hand, so that a page without a mapping
        // gives null here instead of a fault in the copy.
        page_dir_slot& slot = kernel_page_dir.slot(address);
        if (slot.empty() || slot.bad())
            return nullptr;
        pte entry = *slot.entry(address);
        // A present page may still map something other than RAM; such a frame has no page
        // descriptor and counts as a hole.
        if (!entry.present() || !page_of_frame(entry.frame()))
            return nullptr;
        // The byte is read through the direct mapping of RAM, not at its own address. With pages
        // of 4096 bytes, frame 0x123 and offset 0x45 give 0x80123045.
        uintptr_t frame_address = cached_segment + (static_cast<uintptr_t>(entry.frame()) << PAGE_SHIFT);
        return reinterpret_cast<const u8*>(frame_address + offset_in_page(address));
    }
    return nullptr;
}

// Copies memory from `address` on, a page at most at a time, with holes as zeros.
bool copy_kernel_memory(user_ptr<char> buffer, uintptr_t address, size_t count)
{
    static constexpr u8 zeros[256] = {};
    while (count > 0) {
        // Stops at the page's end, because the next page may lie in another frame or be a hole.
        // Holes go in pieces of at most 256 bytes, the size of `zeros`, each looked up anew.
        size_t piece = min(count, PAGE_SIZE - offset_in_page(address));
        const u8* from = readable_kernel_byte(address);
        if (!from)
            piece = min(piece, sizeof zeros);
        if (copy_to_user(buffer, from ? from : zeros, piece))
            return false;
        buffer += piece;
        address += piece;
        count -= piece;
    }
    return true;
}

int proc_kcore_open(inode&, file&)
{
    // Asked for in addition to the file mode, which already admits only the owner.
    return capable(capability::sys_rawio) ? 0 : -EPERM;
}

ssize_t proc_kcore_read(file&, user_ptr<char> buffer, size_t count, loff_t& position)
{
    kcore_layout layout = proc_kcore_size();
    // `proc_iget` copies this size into new inodes, so a later look at the file shows the present
    // one. The entry is null if it could not be made at boot.
    if (proc_root_kcore)
        proc_root_kcore->size = static_cast<u32>(layout.file_size);
    if (count == 0 || position < 0 || static_cast<u64>(position) >= layout.file_size)
        return 0;
    // Cannot wrap, since the position was just found to be below the file's size.
    count = min<u64>(count, layout.file_size - position);
    ssize_t total = 0;
    if (static_cast<u64>(position) < layout.header_size) {
        // `MEM_ATOMIC` keeps the allocation from sleeping, so this task does not give up the
        // processor between counting the areas and writing a segment for each.
        char* header = static_cast<char*>(kmalloc(layout.header_size, MEM_ATOMIC));
        if (!header)
            return -ENOMEM;
        memset(header, 0, layout.header_size);
        build_kcore_header(header, layout);
        // With a header of 8192 bytes, a read of 5000 at 4000 takes 4192 bytes here. The other 808
        // come from memory, starting at `cached_segment`, as the position is then 8192.
        size_t piece = min<size_t>(layout.header_size - position, count);
        bool faulted = copy_to_user(buffer, header + position, piece);
        // Freed before the result is looked at, so both ways out release it.
        kfree(header);
        if (faulted)
            return -EFAULT;
        position += piece;
        buffer += piece;
        total += piece;
        count -= piece;
        if (count == 0)
            return total;
    }
    uintptr_t address = cached_segment + static_cast<uintptr_t>(position - layout.header_size);
    if (!copy_kernel_memory(buffer, address, count))
        return -EFAULT;
    position += count;
    return total + count;
}

} // namespace

constinit const file_operations proc_kcore_file_ops = {
    .read = proc_kcore_read,
    .open = proc_kcore_open,
};
