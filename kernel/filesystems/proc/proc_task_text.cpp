// The texts of a process: "status", "stat", "statm" and "maps".
//
// The first three are written whole into one page under the task's `exit_lock`, which the caller holds.
// "maps" can be longer than a page, so its reader builds one line at a time; its position holds the line
// in bits 12 and up and the column in the low bits.
#include "proc_tree.h"

#include <asm/exception_frame.h>
#include <asm/irqflags.h>
#include <asm/thread_state.h>
#include <asm/uaccess.h>
#include <kavro/core/log.h>
#include <kavro/core/signal.h>
#include <kavro/core/task.h>
#include <kavro/core/timer.h>
#include <kavro/lib/format.h>
#include <kavro/lib/string.h>
#include <kavro/memory/mm.h>
#include <kavro/memory/page.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/tty/tty.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/files_table.h>

namespace {

// In the order of the state bits, with running, which has no bit, in front; state_name relies on
// it. The stat line prints only the first letter, so these must stay distinct.
const char* const state_names[] = {"R (running)", "S (sleeping)", "D (disk sleep)", "Z (zombie)",
                                   "T (stopped)"};

const char* state_name(const task& owner)
{
    // The index is the position of the highest set bit, counted from 1: state 0 gives "R", 1 gives
    // "S", 2 gives "D", 4 gives "Z" and 8 gives "T". Masking to four bits keeps it at 4 or below,
    // inside the table.
    u32 state = owner.state.raw() & 15;
    unsigned index = 0;
    while (state) {
        index++;
        state >>= 1;
    }
    return state_names[index];
}

struct signal_dispositions {
    signal_set ignored;
    signal_set caught;
};

signal_dispositions dispositions_of(const task& owner)
{
    signal_dispositions result;
    // A task that has given up its handlers yields sets to which nothing was added. In the loop
    // below a signal with the default action goes into neither set.
    if (!owner.sig_handlers)
        return result;
    for (int signal = 1; signal <= SIGRTMAX; signal++) {
        uintptr_t handler = (*owner.sig_handlers)[signal].sa_handler;
        if (handler == SIG_IGN)
            result.ignored.add(signal);
        else if (handler != SIG_DFL)
            result.caught.add(signal);
    }
    return result;
}

void put_signal_line(text_writer& text, const char* label, const signal_set& set)
{
    char digits[sigset_text_size];
    sigset_to_hex(set, digits);
    text.print("%s\t%s\n", label, digits);
}

// Sorts the areas by their flags. Those without a file are data, and the ones that grow down also
// count as stack; read-only executable files are code, and count as library unless the area is
// marked as the program's own. Writable file mappings appear only in VmSize.
void put_memory_lines(text_writer& text, mm_struct& mm)
{
    unsigned long data = 0, stack = 0, exec = 0, lib = 0;
    {
        sem_guard lock(mm.map_sem);
        for (vm_area_struct& area : mm.areas()) {
            unsigned long kb = area.size() >> 10;
            if (!area.file) {
                data += kb;
                if (area.flags.has(area_flag::grows_down))
                    stack += kb;
            } else if (!area.flags.has(area_flag::write) && area.flags.has(area_flag::execute)) {
                exec += kb;
                if (!area.flags.has(area_flag::executable))
                    lib += kb;
            }
        }
    }
    // `stack` and `lib` are parts of `data` and `exec`, so they are subtracted to print each
    // kilobyte once. With 1000 kB without a file, 132 of them stack, VmData is 868 and VmStk 132.
    // The mm's own counters are in pages of 4 kB.
    text.print("VmSize:\t%8lu kB\nVmLck:\t%8lu kB\nVmRSS:\t%8lu kB\nVmData:\t%8lu kB\nVmStk:\t%8lu kB\n"
               "VmExe:\t%8lu kB\nVmLib:\t%8lu kB\n",
               static_cast<unsigned long>(mm.total_pages) * 4,
               static_cast<unsigned long>(mm.locked_pages) * 4,
               static_cast<unsigned long>(mm.resident_pages) * 4, data - stack, stack, exec - lib, lib);
}

// The real interval timer keeps its expiry while it runs.
long real_timer_ticks_left(task& owner)
{
    // With interrupts off the timer cannot fire between the test and the reading of its expiry.
    irq_guard atomic;
    if (!owner.itimer_real_timer.pending())
        return 0;
    // The signed 32-bit difference stays right when `jiffies` wraps: an expiry of 5 at jiffies
    // 0xfffffffb leaves 10 ticks. A timer that is due but has not run yet shows 1, because 0 means
    // that none is running.
    long left = static_cast<s32>(owner.itimer_real_timer.expires - jiffies);
    return left > 0 ? left : 1;
}

// Areas that end below this are a program's own data; libraries are mapped above it.
constexpr uintptr_t libraries_start = 0x60000000;

// The stat line shows signals 1 to 31 only, as a positive number.
u32 first_word(const signal_set& set)
{
    // Signal n is bit n − 1, so a set holding only signal 9 prints as 256. The bit masked off is
    // that of signal 32.
    constexpr u32 signals_1_to_31 = 0x7fffffff;
    return set.words[0] & signals_1_to_31;
}

// Counts pages, not kilobytes. `text`, `library` and `data` together make up `resident`, while
// `shared` and `dirty` each count some of the same pages again. `size` also includes pages that
// are not in memory at the moment.
struct page_counts {
    int size = 0, resident = 0, shared = 0, text = 0, library = 0, data = 0, dirty = 0;
};

// A page table must lie in the kernel's directly mapped memory. An address outside it means that
// the slot is damaged, and following it could fault in the kernel.
bool directly_mapped_table(const page_dir_slot& slot)
{
    uintptr_t address = address_of(slot.table);
    return (address & cached_segment) && address < high_memory;
}

// Walks the page tables of one area slot by slot; the caller holds `map_sem`. The whole resident
// count of an area goes to a single class at the end.
void count_area_pages(page_directory& directory, const vm_area_struct& area, page_counts& counts)
{
    int resident = 0;
    for (uintptr_t address = area.start; address < area.end;) {
        page_dir_slot& slot = directory.slot(address);
        // The end of the range this slot covers, cut to the end of the area. If a table spans
        // 0x400000, address 0x401000 gives 0x800000. In the last slot of the address space the sum
        // wraps to 0, which the next line treats as past the end.
        uintptr_t slot_end = (address & ~(page_table_span - 1)) + page_table_span;
        if (slot_end == 0 || slot_end > area.end)
            slot_end = area.end;
        if (slot.empty()) {
            address = slot_end;
            continue;
        }
        if (!directly_mapped_table(slot)) {
            printk("%s:%d: bad pmd %016lx.\n", __FILE__, __LINE__,
                   static_cast<unsigned long>(address_of(slot.table)));
            // An emptied slot is skipped by later walks, so the same damage is reported once
            // instead of at every read.
            slot.clear();
            address = slot_end;
            continue;
        }
        for (; address < slot_end; address += PAGE_SIZE) {
            pte entry = *slot.entry(address);
            // An entry of all zeros was never filled, or was taken away, and counts nowhere. One
            // that is not zero and not present still counts in `size`.
            if (entry.raw == 0)
                continue;
            counts.size++;
            if (!entry.present())
                continue;
            resident++;
            if (entry.modified())
                counts.dirty++;
            page* frame = counted_page_of_frame(entry.frame());
            if (frame && frame->count > 1)
                counts.shared++;
        }
    }
    counts.resident += resident;
    // The mark of the program comes first, so its code counts as text although it also lies below
    // `libraries_start`. The stack lies high and is recognised by its direction of growth; an area
    // that ends exactly at 0x60000000 is still data.
    if (area.flags.has(area_flag::executable))
        counts.text += resident;
    else if (area.flags.has(area_flag::grows_down) || area.end <= libraries_start)
        counts.data += resident;
    else
        counts.library += resident;
}

char permission_char(const vm_area_struct& area, area_flag flag, char c)
{
    return area.flags.has(flag) ? c : '-';
}

constexpr unsigned line_shift = 12;
constexpr u32 column_mask = (1u << line_shift) - 1;
// The column where the path begins. Two 8-digit addresses, the permissions, an 8-digit offset, a
// 5-character device and a 10-digit inode number take 48 characters with their separators, and one
// space follows.
constexpr size_t path_column = 49;

// Builds the line of one area in the page and gives where it begins; `length` gets its length.
const char* build_map_line(const vm_area_struct& area, char* page, size_t& length)
{
    char permissions[5] = {permission_char(area, area_flag::read, 'r'),
                           permission_char(area, area_flag::write, 'w'),
                           permission_char(area, area_flag::execute, 'x'),
                           area.flags.has(area_flag::may_share) ? 's' : 'p', '\0'};
    unsigned long offset = static_cast<unsigned long>(area.file_pgoff) << PAGE_SHIFT;
    // An area without a file has no path, so its line is printed from the start of the page, with
    // device and inode 0 and no padding.
    if (!area.file) {
        length =
            snprintf(page, PAGE_SIZE, "%08lx-%08lx %s %08lx %s %lu\n", static_cast<unsigned long>(area.start),
                     static_cast<unsigned long>(area.end), permissions, offset, kdevname(0), 0ul);
        return page;
    }
    inode& node = *area.file->f_dentry->d_inode;
    char* path = d_path(*area.file->f_dentry, page, PAGE_SIZE);
    // The path was built against the end of the page, so its terminating null is the last byte. It
    // becomes the newline, and the line ends exactly where the page does.
    page[PAGE_SIZE - 1] = '\n';
    // The fixed part goes directly in front of the path, which saves moving the path. For
    // "/bin/sh" the line has 49 + 7 + 1 = 57 characters. If the path leaves less than 49 bytes in
    // front of it, the line starts with the page and the fixed part overwrites the beginning of
    // the path.
    char* line = path - path_column >= page ? path - path_column : page;
    char fixed[path_column + 1];
    int fixed_length =
        snprintf(fixed, sizeof fixed, "%08lx-%08lx %s %08lx %s %lu", static_cast<unsigned long>(area.start),
                 static_cast<unsigned long>(area.end), permissions, offset, kdevname(node.i_dev),
                 static_cast<unsigned long>(node.i_ino));
    memcpy(line, fixed, fixed_length);
    if (line + fixed_length < path)
        memset(line + fixed_length, ' ', path - line - fixed_length);
    length = page + PAGE_SIZE - line;
    return line;
}

} // namespace

int proc_task_status_text(task& owner, char* page)
{
    text_writer text(page, PAGE_SIZE);
    text.put("Name:\t");
    // The name is chosen by the program, and the text is read line by line. Escaping the newline,
    // and the backslash that marks an escape, keeps a name from adding lines of its own. The size
    // bound covers a name without a terminating null.
    for (size_t i = 0; i < command_name_size && owner.command_name[i]; i++) {
        char c = owner.command_name[i];
        if (c == '\\')
            text.put("\\\\");
        else if (c == '\n')
            text.put("\\n");
        else
            text.put(c);
    }
    // Tracing puts the tracer in `parent` while `real_parent` stays, so a difference between the
    // two reveals it. PPid shows the real parent in either case.
    pid_t tracer = owner.parent && owner.real_parent && owner.parent->pid != owner.real_parent->pid
                       ? owner.parent->pid
                       : 0;
    text.print(
        "\nState:\t%s\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d\nUid:\t%d\t%d\t%d\t%d\nGid:\t%d\t%d\t%d\t%d\n"
        "FDSize:\t%d\nGroups:\t",
        state_name(owner), owner.pid, owner.real_parent ? owner.real_parent->pid : 0, tracer,
        static_cast<int>(owner.uid), static_cast<int>(owner.euid), static_cast<int>(owner.suid),
        static_cast<int>(owner.fsuid), static_cast<int>(owner.gid), static_cast<int>(owner.egid),
        static_cast<int>(owner.sgid), static_cast<int>(owner.fsgid),
        owner.files ? static_cast<int>(owner.files->max_fds) : 0);
    for (int i = 0; i < owner.group_count; i++)
        text.print("%d ", static_cast<int>(owner.groups[i]));
    text.put('\n');
    // A kernel thread has no mm, and its text goes straight from the groups to the signals.
    if (owner.mm)
        put_memory_lines(text, *owner.mm);
    signal_dispositions dispositions = dispositions_of(owner);
    put_signal_line(text, "SigPnd:", owner.pending_signals);
    put_signal_line(text, "SigBlk:", owner.blocked_signals);
    put_signal_line(text, "SigIgn:", dispositions.ignored);
    put_signal_line(text, "SigCgt:", dispositions.caught);
    text.print("CapInh:\t%016x\nCapPrm:\t%016x\nCapEff:\t%016x\n", owner.caps_inheritable,
               owner.caps_permitted, owner.caps_effective);
    return text.length();
}

int proc_task_stat_text(task& owner, char* page)
{
    unsigned long virtual_size = 0, resident = 0, code_start = 0, code_end = 0, stack_start = 0;
    unsigned long user_sp = 0, user_pc = 0;
    // Without an mm these values stay 0. The user registers are read only here too, as a kernel
    // thread has no user program whose registers could be shown.
    if (mm_struct* mm = owner.mm) {
        sem_guard lock(mm->map_sem);
        for (vm_area_struct& area : mm->areas())
            virtual_size += area.size();
        resident = mm->resident_pages;
        code_start = mm->code_start;
        code_end = mm->code_end;
        stack_start = mm->stack_start;
        exception_frame& frame = user_frame(owner);
        user_sp = frame.regs[reg::sp];
        user_pc = frame.epc;
    }
    int tty_device = 0, tty_pgrp = -1;
    if (owner.tty) {
        tty_device = owner.tty->device;
        tty_pgrp = owner.tty->pgrp;
    }
    // One byte longer than the name and zeroed, so it is terminated even if the name fills its
    // field. The name is not escaped here and may hold spaces or brackets, so a reader should look
    // for the last ")" in the line.
    char name[command_name_size + 1] = {};
    memcpy(name, owner.command_name, command_name_size);
    signal_dispositions dispositions = dispositions_of(owner);
    // Both turn ticks into the customary scale, where smaller is better. A quantum of 20 gives
    // nice 0 and one of 30 gives −10; a remaining slice of 20 gives priority 20 − 21 / 2 = 10.
    int priority = 20 - (owner.time_slice + 1) / 2;
    int nice = 20 - owner.quantum;
    // Programs find the values by their place in the line, so the order is fixed and the constant
    // zeros must stay to keep the later columns where they are.
    return snprintf(
        page, PAGE_SIZE,
        "%d (%s) %c %d %d %d %d %d %lu %lu %lu %lu %lu %lu %lu %ld %ld %ld %ld %ld %ld %lu %lu %ld %lu "
        "%lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %d %d\n",
        owner.pid, name, state_name(owner)[0], owner.real_parent ? owner.real_parent->pid : 0, owner.pgrp,
        owner.session, tty_device, tty_pgrp, static_cast<unsigned long>(owner.flags.raw()),
        static_cast<unsigned long>(owner.minor_faults), static_cast<unsigned long>(owner.child_minor_faults),
        static_cast<unsigned long>(owner.major_faults), static_cast<unsigned long>(owner.child_major_faults),
        static_cast<unsigned long>(owner.user_ticks), static_cast<unsigned long>(owner.system_ticks),
        static_cast<long>(owner.child_user_ticks), static_cast<long>(owner.child_system_ticks),
        static_cast<long>(priority), static_cast<long>(nice), 0l, real_timer_ticks_left(owner),
        static_cast<unsigned long>(owner.start_jiffies), virtual_size, static_cast<long>(resident),
        static_cast<unsigned long>(owner.rlimits[RLIMIT_RSS].rlim_cur), code_start, code_end, stack_start,
        user_sp, user_pc, static_cast<unsigned long>(first_word(owner.pending_signals)),
        static_cast<unsigned long>(first_word(owner.blocked_signals)),
        static_cast<unsigned long>(first_word(dispositions.ignored)),
        static_cast<unsigned long>(first_word(dispositions.caught)),
        static_cast<unsigned long>(get_wchan(&owner)), static_cast<unsigned long>(owner.swap_outs),
        static_cast<unsigned long>(owner.child_swap_outs), owner.exit_notify_signal, 0);
}

int proc_task_statm_text(task& owner, char* page)
{
    page_counts counts;
    // A task without an mm gets seven zeros. For others the figures come from the page tables
    // themselves, so the cost grows with the size of the mapped memory.
    if (mm_struct* mm = owner.mm) {
        sem_guard lock(mm->map_sem);
        for (vm_area_struct& area : mm->areas())
            count_area_pages(*mm->pgd, area, counts);
    }
    return snprintf(page, PAGE_SIZE, "%d %d %d %d %d %d %d\n", counts.size, counts.resident, counts.shared,
                    counts.text, counts.library, counts.data, counts.dirty);
}

// Another task's areas may change between two reads, so it gets one line a call.
ssize_t proc_task_maps_text(task& owner, user_ptr<char> buffer, size_t count, loff_t& position)
{
    page_buffer page;
    if (!page)
        return -ENOMEM;
    mm_struct* mm = owner.mm;
    if (!mm || count == 0)
        return 0;
    // The areas count as changeable if the task is not the caller or if the mm has another user,
    // which could map or unmap while the caller copies.
    bool volatile_text = &owner != current || mm->user_count > 1;
    u32 line = static_cast<u32>(position) >> line_shift;
    u32 column = static_cast<u32>(position) & column_mask;
    ssize_t delivered = 0;
    sem_down(mm->map_sem);
    vm_area_struct* area = mm->area_list;
    for (u32 skipped = 0; area && skipped < line; skipped++)
        area = area->next;
    for (; area && count > 0; area = area->next) {
        size_t length;
        const char* text = build_map_line(*area, page.data(), length);
        // The column comes from an earlier read, and the line now at this place may be shorter
        // than the one seen then. Reading goes on with the next line.
        if (column >= length) {
            column = 0;
            line++;
            continue;
        }
        size_t piece = min(length - column, count);
        // Noted before the semaphore is released, because `area` may be freed after that and must
        // not be used again.
        uintptr_t resume = area->start;
        // The copy may fault on the caller's buffer, and the fault handler needs `map_sem` of the
        // caller's mm. Holding it here would make a task that reads its own maps wait for itself.
        sem_up(mm->map_sem);
        size_t missed = copy_to_user(buffer, text + column, piece);
        sem_down(mm->map_sem);
        size_t copied = piece - missed;
        column += copied;
        buffer += copied;
        count -= copied;
        delivered += copied;
        // Bytes that did arrive are reported and counted in the column, so a later read continues
        // after them. -EFAULT is given only if not one byte was delivered in this call.
        if (missed) {
            if (delivered == 0)
                delivered = -EFAULT;
            break;
        }
        if (column >= length) {
            column = 0;
            line++;
        }
        if (volatile_text)
            break;
        // The areas may have changed while the semaphore was let go: find our place again.
        area = find_vma(mm, resume);
        // Only an area that begins at the same address counts as our place. Otherwise the call
        // ends with what it has delivered, and the next one starts from the line number.
        if (!area || area->start != resume)
            break;
    }
    sem_up(mm->map_sem);
    position = static_cast<loff_t>(line) << line_shift | column;
    return delivered;
}
