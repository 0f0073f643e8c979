// Core files: the headers, the notes that describe the process, and then its writable memory.
//
// The dying task writes its own, and only when it is alone in its address space, so the areas stand still.
#include "elf_image.h"
#include <asm/uaccess.h>
#include <kavro/core/log.h>
#include <kavro/core/time.h>
#include <kavro/lib/string.h>
#include <kavro/memory/mm.h>
#include <kavro/vfs/core_file.h>
#include <kavro/vfs/inode.h>

namespace {

constexpr int nice_zero_quantum = 15;

// After one failure it writes nothing more.
class core_writer {
public:
    explicit core_writer(file& core) : core_(core) {}

    bool intact() const { return intact_; }

    void write(user_ptr<const char> bytes, size_t count)
    {
        intact_ =
            intact_ && core_.f_op->write(core_, bytes, count, core_.f_pos) == static_cast<ssize_t>(count);
    }

    template <typename Record>
    void write(const Record& record)
    {
        kernel_access_guard guard;
        write(as_user_ptr(&record).template as<const char>(), sizeof record);
    }

    template <typename Record>
    void core_write_note(u32 type, const Record& record)
    {
        static_assert(sizeof record % sizeof(u32) == 0);
        write(core_note(type, sizeof record));
        write(record);
    }

    void seek(loff_t offset)
    {
        if (auto llseek = core_.f_op->llseek)
            intact_ = intact_ && llseek(core_, offset, SEEK_SET) == offset;
        else
            core_.f_pos = offset;
    }

private:
    file& core_;
    bool intact_ = true;
};

struct core_fp_registers {
    fpu_state state;
    u8 unused[core_fp_registers_size - sizeof(fpu_state)];
};

template <typename... Records>
constexpr size_t core_note_size = ((sizeof(elf_note) + sizeof(Records)) + ...);

// The other areas can be had from their files.
bool core_area_dumpable(const vm_area_struct& area)
{
    return area.flags.has_any(area_all_access) && !area.flags.has(area_flag::io) &&
           area.flags.has_any(area_flag::write | area_flag::grows_down);
}

size_t dumped_size(const vm_area_struct& area)
{
    return core_area_dumpable(area) ? area.size() : 0;
}

// The first areas, as many as stay below the limit on core files.
struct dumped_areas {
    dumped_areas()
    {
        size_t room = current_limit(RLIMIT_CORE);
        for (const vm_area_struct* area = first; area && dumped_size(*area) < room; area = area->next) {
            room -= dumped_size(*area);
            count++;
        }
    }

    template <typename Action>
    void each(Action action) const
    {
        const vm_area_struct* area = first;
        for (unsigned i = 0; i < count; i++, area = area->next)
            action(*area);
    }

    const vm_area_struct* first = current->mm->area_list;
    unsigned count = 0;
};

core_family own_family()
{
    return {current->pid, current->parent->pid, current->pgrp, current->session};
}

[[gnu::noinline]] void write_status(core_writer& out, int signal, const exception_frame& frame, bool has_fp)
{
    core_status status = {
        .pr_signo = signal,
        .pr_cursig = static_cast<s16>(signal),
        .pr_sigpend = current->pending_signals.words[0],
        .pr_sighold = current->blocked_signals.words[0],
        .pr_family = own_family(),
        .pr_utime = ticks_to_timeval(current->user_ticks),
        .pr_stime = ticks_to_timeval(current->system_ticks),
        .pr_cutime = ticks_to_timeval(current->child_user_ticks),
        .pr_cstime = ticks_to_timeval(current->child_system_ticks),
        .pr_fpvalid = has_fp,
    };
    // The words in front of the registers are the kernel's scratch space.
    constexpr size_t scratch_words = offsetof(exception_frame, regs) / sizeof(u32);
    memcpy(status.pr_reg + scratch_words, frame.regs, sizeof frame - sizeof frame.arg_save);
    out.core_write_note(NT_PRSTATUS, status);
}

[[gnu::noinline]] void write_process_info(core_writer& out)
{
    constexpr char letters[] = "RSDZTD";
    u8 state = current->state.none() ? 0 : 1 + lowest_bit(current->state.raw());
    char letter = state < strlen(letters) ? letters[state] : '.';
    core_process_info info = {
        .pr_state = state,
        .pr_sname = letter,
        .pr_zomb = letter == 'Z',
        .pr_nice = static_cast<s8>(current->quantum - nice_zero_quantum),
        .pr_flag = current->flags.raw(),
        .pr_uid = current->uid,
        .pr_gid = current->gid,
        .pr_family = own_family(),
    };
    strncpy(info.pr_fname, current->command_name, sizeof info.pr_fname);

    const mm_struct& mm = *current->mm;
    size_t length = min<size_t>(mm.args_end - mm.args_start, sizeof info.pr_psargs - 1);
    (void)copy_from_user(info.pr_psargs, user_ptr<char>(mm.args_start), length);
    for (char& c : span(info.pr_psargs, length))
        c = c == '\0' ? ' ' : c;
    out.core_write_note(NT_PRPSINFO, info);
}

// Returns where the areas' contents begin.
u32 write_headers(core_writer& out, const dumped_areas& areas, u32 notes_size)
{
    u16 segments = areas.count + 1;
    out.write(core_file_header(segments));
    u32 notes_offset = sizeof(elf_header) + segments * sizeof(elf_segment);
    out.write(elf_segment{.p_type = PT_NOTE, .p_offset = notes_offset, .p_filesz = notes_size});

    u32 contents = page_round_up(notes_offset + notes_size);
    u32 offset = contents;
    areas.each([&](const vm_area_struct& area) {
        out.write(elf_segment{
            .p_type = PT_LOAD,
            .p_offset = exchange(offset, offset + dumped_size(area)),
            .p_vaddr = area.start,
            .p_filesz = dumped_size(area),
            .p_memsz = area.size(),
            .p_flags = (area.flags.has(area_flag::read) ? PF_R : 0) |
                       (area.flags.has(area_flag::write) ? PF_W : 0) |
                       (area.flags.has(area_flag::execute) ? PF_X : 0),
            .p_align = PAGE_SIZE,
        });
    });
    return contents;
}

[[gnu::noinline]] u32 write_description(core_writer& out, const dumped_areas& areas, int signal,
                                        const exception_frame& frame)
{
    core_fp_registers fp = {};
    bool has_fp = copy_fpu_regs_for_core(frame, fp.state);
    size_t notes_size = core_note_size<core_status, core_process_info, task> +
                        (has_fp ? core_note_size<core_fp_registers> : 0);

    u32 contents = write_headers(out, areas, notes_size);
    write_status(out, signal, frame, has_fp);
    write_process_info(out);
    out.core_write_note(NT_TASKSTRUCT, *current);
    if (has_fp)
        out.core_write_note(NT_PRFPREG, fp);
    return contents;
}

// A second link may be a file that somebody has put there to have it overwritten.
bool may_receive_core(const file& core)
{
    const inode& node = inode_of(core);
    return node.i_nlink <= 1 && is_regular(node) && node.i_fop && operation_of(core, &file_operations::write);
}

} // namespace

bool elf_core_dump(int signal, const exception_frame& frame, file& core)
{
    current->flags.set(task_flag::dumping_core);
    core_writer out(core);
    dumped_areas areas;
    u32 end = write_description(out, areas, signal, frame);
    out.seek(end);
    areas.each([&](const vm_area_struct& area) {
        if (size_t size = dumped_size(area))
            out.write(user_ptr<char>(area.start), size);
        end += dumped_size(area);
    });
    if (u32 reached = core.f_pos; out.intact() && reached != end)
        printk("elf_core_dump: file->f_pos (%d) != offset (%d)\n", reached, end);
    return true;
}

bool write_core_file(int signal, const exception_frame& frame)
{
    const binfmt* format = current->binary_format;
    if (!format || !format->dump_core || current->mm->user_count != 1 ||
        !exchange(current->may_dump_core, false))
        return false;
    if (current_limit(RLIMIT_CORE) < format->min_core_limit)
        return false;

    result<ref<file>> opened = filp_open("core", O_RDWR | O_CREAT | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (!opened)
        return false;
    file& core = *opened.take().detach();
    bool written = may_receive_core(core) && do_truncate(*core.f_dentry, 0) == 0 &&
                   format->dump_core(signal, frame, core);
    filp_close(core, nullptr);
    return written;
}
