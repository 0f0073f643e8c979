// The fixed part of /proc that is made at boot: the kernel's texts, "kmsg", "kcore", "profile", "self" and
// the directories that other subsystems fill.
//
// Most texts belong to the subsystem whose state they show; here they only get the ending that hands a
// whole text to the page protocol. None takes a lock: the figures may change while they are printed.
#include "proc_tree.h"

#include <asm/irq.h>
#include <asm/machine.h>
#include <asm/memory_info.h>
#include <asm/uaccess.h>
#include <kavro/abi/system.h>
#include <kavro/block/gendisk.h>
#include <kavro/core/boot_option.h>
#include <kavro/core/exec_domain.h>
#include <kavro/core/kstat.h>
#include <kavro/core/log.h>
#include <kavro/core/module.h>
#include <kavro/core/resource.h>
#include <kavro/core/sched.h>
#include <kavro/core/task.h>
#include <kavro/core/time.h>
#include <kavro/core/timer.h>
#include <kavro/lib/format.h>
#include <kavro/lib/string.h>
#include <kavro/memory/page.h>
#include <kavro/memory/page_cache.h>
#include <kavro/memory/slab.h>
#include <kavro/memory/swap.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/file_lock.h>
#include <kavro/vfs/poll.h>

namespace {

using whole_text_writer = int (*)(char* page);

// How a text that its writer puts whole at the start of the page meets the reader's window.
template <whole_text_writer Write>
int whole_text(char* page, char*& start, off_t offset, int count, bool& eof, void*)
{
    // The text is written anew for each call, so one that is read in pieces can mix two moments.
    // It has to fit in the page.
    int length = Write(page);
    if (offset + count >= length)
        eof = true;
    // For a text of 300 bytes, a read of 200 at offset 200 starts at `page + 200`, finds 100 left,
    // returns 100 and sets `eof`. At offset 400 `left` is -100 and the result 0.
    start = page + offset;
    int left = length - static_cast<int>(offset);
    return left < 0 ? 0 : min(count, left);
}

using window_writer = int (*)(char* page, char*& start, off_t offset, int count);

// For writers that look after the window themselves.
template <window_writer Write>
int windowed_text(char* page, char*& start, off_t offset, int count, bool& eof, void*)
{
    int length = Write(page, start, offset, count);
    // Only a short answer marks the end. A text that ends exactly at `count` needs one more call,
    // which then returns less.
    if (length < count)
        eof = true;
    return length;
}

struct fixed_point {
    int whole;
    int hundredths;
};

// Splits a load average with 11 fraction bits, in which 2048 is 1.0. The 10 added is about half a
// hundredth, 2048 / 200, and rounds to the nearest. For 3072 the sum is 3082: whole part 1,
// remainder 1034, and 1034 * 100 >> 11 is 50, so it prints as 1.50.
fixed_point load_of(u32 average)
{
    constexpr unsigned fraction_bits = 11;
    u32 rounded = average + 10;
    return {static_cast<int>(rounded >> fraction_bits),
            static_cast<int>(((rounded & ((1u << fraction_bits) - 1)) * 100) >> fraction_bits)};
}

int proc_loadavg_text(char* page)
{
    fixed_point one = load_of(load_averages[0]), five = load_of(load_averages[1]),
                fifteen = load_of(load_averages[2]);
    return snprintf(page, PAGE_SIZE, "%d.%02d %d.%02d %d.%02d %d/%d %d\n", one.whole, one.hundredths,
                    five.whole, five.hundredths, fifteen.whole, fifteen.hundredths, nr_running, thread_count,
                    last_pid);
}

int proc_uptime_text(char* page)
{
    // Read once, so that the seconds and the rest belong to the same moment.
    u32 now = jiffies;
    u32 idle = idle_task.user_ticks + idle_task.system_ticks;
    // The ticks beyond the last full second are printed as hundredths, which is exact when HZ is
    // 100: 12345 ticks then show as 123.45.
    return snprintf(page, PAGE_SIZE, "%lu.%02lu %lu.%02lu\n", static_cast<unsigned long>(now / HZ),
                    static_cast<unsigned long>(now % HZ), static_cast<unsigned long>(idle / HZ),
                    static_cast<unsigned long>(idle % HZ));
}

int proc_meminfo_text(char* page)
{
    // Zeroed, so that a field which neither call below sets prints as 0.
    system_info info = {};
    si_meminfo(info);
    count_swap_pages(info);
    unsigned long cached = page_cache_size;
    // Both stay 0: no memory is reported as high, and the "Low" lines therefore repeat the figures
    // of `MemTotal` and `MemFree`.
    unsigned long high_total = 0, high_free = 0;
    auto bytes = [](unsigned long pages) { return pages * PAGE_SIZE; };
    auto kb = [](unsigned long pages) { return pages * page_kb; };
    text_writer text(page, PAGE_SIZE);
    // The same amounts appear twice, first as a table in bytes, then one to a line in kB. "Used"
    // is worked out as total less free.
    text.print("        total:    used:    free:  shared: buffers:  cached:\n"
               "Mem:  %8lu %8lu %8lu %8lu %8lu %8lu\nSwap: %8lu %8lu %8lu\n",
               bytes(info.totalram), bytes(info.totalram - info.freeram), bytes(info.freeram),
               bytes(info.sharedram), bytes(info.bufferram), bytes(cached), bytes(info.totalswap),
               bytes(info.totalswap - info.freeswap), bytes(info.freeswap));
    text.print("MemTotal:  %8lu kB\nMemFree:   %8lu kB\nMemShared: %8lu kB\nBuffers:   %8lu kB\n"
               "Cached:    %8lu kB\nHighTotal: %8lu kB\nHighFree:  %8lu kB\nLowTotal:  %8lu kB\n"
               "LowFree:   %8lu kB\nSwapTotal: %8lu kB\nSwapFree:  %8lu kB\n",
               kb(info.totalram), kb(info.freeram), kb(info.sharedram), kb(info.bufferram), kb(cached),
               kb(high_total), kb(high_free), kb(info.totalram - high_total), kb(info.freeram - high_free),
               kb(info.totalswap), kb(info.freeswap));
    return text.length();
}

int proc_version_text(char* page)
{
    return snprintf(page, PAGE_SIZE, "%s", version_banner);
}

int proc_cmdline_text(char* page)
{
    return snprintf(page, PAGE_SIZE, "%s\n", command_line_copy);
}

// Bounds both walks over `kstat.intr`, so it must not exceed the number of its elements.
constexpr size_t counted_interrupts = 64;

int proc_kstat_text(char* page)
{
    text_writer text(page, PAGE_SIZE);
    u32 busy = kstat.cpu_user + kstat.cpu_nice + kstat.cpu_system;
    // Idle time is not counted but taken as what remains of all ticks since boot: with 10000
    // ticks, 300 user, 0 nice and 200 system, it is 9500.
    text.print("cpu  %u %u %u %lu\n", kstat.cpu_user, kstat.cpu_nice, kstat.cpu_system,
               static_cast<unsigned long>(jiffies - busy));
    auto per_disk = [&](const char* label, const u32(&counts)[kstat_disk_count]) {
        text.print("%s %u %u %u %u\n", label, counts[0], counts[1], counts[2], counts[3]);
    };
    per_disk("disk", kstat.disk);
    per_disk("disk_rio", kstat.disk_rio);
    per_disk("disk_wio", kstat.disk_wio);
    per_disk("disk_rblk", kstat.disk_rblk);
    per_disk("disk_wblk", kstat.disk_wblk);
    // The total stands before the single counts on the line, so it needs a walk of its own. An
    // interrupt between the two walks can make the counts add up to more than the total.
    u32 interrupts = 0;
    for (size_t i = 0; i < counted_interrupts; i++)
        interrupts += kstat.intr[i];
    text.print("page %u %u\nswap %u %u\nintr %u", kstat.page_in, kstat.page_out, kstat.swap_in,
               kstat.swap_out, interrupts);
    for (size_t i = 0; i < counted_interrupts; i++)
        text.print(" %u", kstat.intr[i]);
    // `btime` is the present time less the time since boot. If HZ is 100, a clock of 1000000 and
    // 5000 ticks give 999950.
    text.print("\nctxt %u\nbtime %lu\nprocesses %lu\n", kstat.ctxt,
               static_cast<unsigned long>(xtime.tv_sec - jiffies / HZ),
               static_cast<unsigned long>(fork_count));
    return text.length();
}

int ioports_text(char* page)
{
    return format_resource_tree(ioport_resource, page, PAGE_SIZE);
}

int iomem_text(char* page)
{
    return format_resource_tree(iomem_resource, page, PAGE_SIZE);
}

// Pairs a name with its read routine. The writer is a template argument, so each routine already
// knows its text and the table needs no data pointer.
struct simple_file {
    const char* name;
    proc_read_routine read;
};

// A writer that takes only the page goes through `whole_text`, one that takes the window through
// `windowed_text`. Each row becomes a file in `proc_misc_entries_init`.
constexpr simple_file proc_simple_files[] = {
    {"loadavg", whole_text<proc_loadavg_text>},       {"uptime", whole_text<proc_uptime_text>},
    {"meminfo", whole_text<proc_meminfo_text>},       {"version", whole_text<proc_version_text>},
    {"cpuinfo", whole_text<format_cpuinfo>},          {"modules", whole_text<format_module_list>},
    {"ksyms", windowed_text<format_ksyms>},           {"stat", whole_text<proc_kstat_text>},
    {"devices", whole_text<get_devices_text>},        {"partitions", whole_text<proc_partitions_text>},
    {"interrupts", whole_text<format_interrupts>},    {"filesystems", whole_text<get_filesystems_text>},
    {"dma", whole_text<format_dma_channels>},         {"ioports", whole_text<ioports_text>},
    {"cmdline", whole_text<proc_cmdline_text>},       {"locks", windowed_text<get_locks_text>},
    {"mounts", whole_text<get_mounts_text>},          {"swaps", whole_text<get_swaps_text>},
    {"slabinfo", whole_text<get_slabinfo_text>},      {"iomem", whole_text<iomem_text>},
    {"execdomains", whole_text<format_exec_domains>},
};

// The kernel log, through the calls that the log offers programs.

int proc_kmsg_open(inode&, file&)
{
    // The log decides who may open it; its error becomes that of the open.
    return syslog_action(SYSLOG_OPEN, nullptr, 0);
}

int proc_kmsg_release(inode&, file&)
{
    syslog_action(SYSLOG_CLOSE, nullptr, 0);
    return 0;
}

ssize_t proc_kmsg_read(file&, user_ptr<char> buffer, size_t count, loff_t&)
{
    // The log takes an int, so the count is capped at the largest one; a bigger count could turn
    // negative. The file position is neither used nor moved.
    return syslog_action(SYSLOG_READ, buffer, static_cast<int>(min<size_t>(count, max_of<s32>)));
}

unsigned proc_kmsg_poll(file& opened, poll_table* table)
{
    // The reader is put on the wait queue before the length is tested, so a message that arrives
    // in between still wakes it.
    poll_wait(opened, log_readers, table);
    return log_ring_length ? poll_readable : 0;
}

constinit const file_operations proc_kmsg_file_ops = {
    .read = proc_kmsg_read,
    .poll = proc_kmsg_poll,
    .open = proc_kmsg_open,
    .release = proc_kmsg_release,
};

// The profile: the sampling step, then the counters, one word each.

size_t profile_size()
{
    // The extra word is the sampling step: 1024 counters make 4100 bytes.
    return (static_cast<size_t>(profile_length) + 1) * sizeof(u32);
}

ssize_t proc_profile_read(file&, user_ptr<char> buffer, size_t count, loff_t& position)
{
    size_t size = profile_size();
    if (position < 0 || static_cast<u64>(position) >= size)
        return 0;
    size_t at = static_cast<size_t>(position);
    count = min(count, size - at);
    u32 step = 1u << profile_shift;
    size_t done = 0;
    // The step is a local word and not part of the buffer, so its bytes are handed out singly. A
    // read of 6 at position 2 gets bytes 2 and 3 of the step here, then 4 bytes from the start of
    // the counters.
    for (; done < count && at + done < sizeof step; done++) {
        if (put_user(reinterpret_cast<const u8*>(&step)[at + done], buffer + done))
            return -EFAULT;
    }
    if (done < count) {
        // Bytes still wanted mean that the loop ended by passing the step, so `at + done` is at
        // least 4 and the subtraction cannot wrap.
        const u8* counters = reinterpret_cast<const u8*>(profile_buffer) + (at + done - sizeof step);
        if (copy_to_user(buffer + done, counters, count - done))
            return -EFAULT;
    }
    position += count;
    return count;
}

ssize_t proc_profile_write(file&, user_ptr<const char>, size_t count, loff_t&)
{
    // Any write, whatever it contains, clears all the counters. The data is not read, and the full
    // count is returned so that the writer does not try again with a rest.
    memset(profile_buffer, 0, profile_length * sizeof(u32));
    return count;
}

constinit const file_operations proc_profile_file_ops = {
    .read = proc_profile_read,
    .write = proc_profile_write,
};

BOOT_CODE void proc_misc_entries_init()
{
    for (const simple_file& each : proc_simple_files)
        create_proc_read_entry(each.name, 0, nullptr, each.read);
    // An entry that cannot be made is skipped, and the others are still set up.
    if (proc_entry* kmsg = create_proc_entry("kmsg", S_IRUSR, &proc_root))
        kmsg->file_ops = &proc_kmsg_file_ops;
    // Kept in a global because `proc_kcore_read` updates the size through it.
    proc_root_kcore = create_proc_entry("kcore", S_IRUSR, &proc_root);
    if (proc_root_kcore) {
        proc_root_kcore->file_ops = &proc_kcore_file_ops;
        // A first figure, RAM and one page of header; each read replaces it with the size that
        // counts the areas too.
        proc_root_kcore->size = high_memory - cached_segment + PAGE_SIZE;
    }
    // Without a shift there is no file, so the read and write routines above are never reached.
    if (profile_shift) {
        if (proc_entry* profile =
                create_proc_entry("profile", S_IFREG | S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH, &proc_root)) {
            profile->file_ops = &proc_profile_file_ops;
            profile->size = profile_size();
        }
    }
}

} // namespace

// Null until `proc_misc_entries_init` has run, and afterwards too if the entry could not be made,
// so users must test it.
proc_entry* proc_root_kcore;

// Called once at boot, before any driver registers an entry.
BOOT_CODE void proc_tree_init()
{
    proc_root_operations_init();
    proc_misc_entries_init();
    // This entry is a static object and already filled in, so it is only linked into the root, not
    // created.
    proc_link_entry(proc_root, proc_self_entry);
    // These directories are kept in globals so that other subsystems can put their entries below
    // them, which is why they must exist before the first driver starts.
    proc_net = proc_mkdir("net", nullptr);
    proc_root_fs = proc_mkdir("fs", nullptr);
    proc_root_driver = proc_mkdir("driver", nullptr);
    proc_tty_dirs_init();
    proc_bus = proc_mkdir("bus", nullptr);
}
