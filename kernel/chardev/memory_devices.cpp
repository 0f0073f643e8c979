// The memory devices of major 1: physical and kernel memory, the null sink, the zero source, the
// always-full device and the random devices. Their start-up also starts the other character drivers.

#include <asm/tlb.h>
#include <asm/uaccess.h>
#include <kavro/block/block_device.h>
#include <kavro/chardev/misc.h>
#include <kavro/chardev/random.h>
#include <kavro/chardev/setup.h>
#include <kavro/core/capability.h>
#include <kavro/core/log.h>
#include <kavro/core/sched.h>
#include <kavro/memory/mm.h>
#include <kavro/memory/page.h>
#include <kavro/memory/vmalloc.h>
#include <kavro/sound/sound.h>
#include <kavro/tty/tty.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/inode.h>
#include <kavro/video/fb.h>

namespace {

// Chooses by minor number how a file of major 1 behaves. memory_open replaces the file's
// operations with the table for its minor and runs that table's own open, so later calls reach the
// chosen device directly. The memory devices clamp transfers to the end of directly mapped memory,
// except that kernel reads go on into the vmalloc area. Reads of zeroes clear the caller's buffer
// or, when long, put the zero page under it.
constexpr unsigned mem_major = 1;
constexpr uintptr_t kernel_segment = 0x80000000;

// The size of directly mapped memory: high_memory at 0x84000000 gives 0x04000000, or 64 MB.
uintptr_t physical_end()
{
    return high_memory - kernel_segment;
}

// The capability is tested once, at open; the read, write and mmap routines do not ask again.
int open_port(inode&, file&)
{
    return capable(capability::sys_rawio) ? 0 : -EPERM;
}

// Positions are not compared with the end of memory here; reads and writes do that themselves.
// Seeking from the end gives -EINVAL.
loff_t memory_lseek(file& file, loff_t offset, int whence)
{
    switch (whence) {
    case SEEK_SET:
        file.f_pos = offset;
        break;
    case SEEK_CUR:
        file.f_pos += offset;
        break;
    default:
        return -EINVAL;
    }
    return file.f_pos;
}

loff_t null_lseek(file& file, loff_t, int)
{
    return file.f_pos = 0;
}

// The position advances only after a complete copy. A fault gives -EFAULT even if part of the data
// has already been written.
ssize_t do_write_mem(uintptr_t to, user_ptr<const char> from, size_t count, loff_t& position)
{
    if (copy_from_user(reinterpret_cast<void*>(to), from, count))
        return -EFAULT;
    position += count;
    return count;
}

// The position is a physical address, cut to 32 bits. At or past the end the read gives 0, and one
// that crosses the end is shortened: with 0x04000000 bytes of memory, 0x1000 bytes at 0x03fffff0
// become 0x10.
ssize_t read_mem(file&, user_ptr<char> buffer, size_t count, loff_t& position)
{
    uintptr_t p = static_cast<u32>(position);
    uintptr_t end = physical_end();
    if (p >= end)
        return 0;
    count = min<size_t>(count, end - p);
    if (copy_to_user(buffer, reinterpret_cast<const void*>(p + kernel_segment), count))
        return -EFAULT;
    position += count;
    return count;
}

ssize_t write_mem(file&, user_ptr<const char> buffer, size_t count, loff_t& position)
{
    uintptr_t p = static_cast<u32>(position);
    uintptr_t end = physical_end();
    if (p >= end)
        return 0;
    return do_write_mem(p + kernel_segment, buffer, min<size_t>(count, end - p), position);
}

// Here the position is a kernel virtual address. The part below high_memory is copied directly and
// the remainder goes to vmalloc_read, so one call may use both ways.
ssize_t read_kmem(file&, user_ptr<char> buffer, size_t count, loff_t& position)
{
    uintptr_t p = static_cast<u32>(position);
    size_t read = 0;
    if (p < high_memory) {
        size_t direct = min<size_t>(count, high_memory - p);
        if (copy_to_user(buffer, reinterpret_cast<const void*>(p), direct))
            return -EFAULT;
        read = direct;
    }
    if (read < count) {
        long more = vmalloc_read(buffer + read, p + read, count - read);
        if (more < 0)
            return more;
        read += more;
    }
    position += read;
    return read;
}

// Unlike reading, writing does not go on into the vmalloc area: from high_memory up it gives 0.
ssize_t write_kmem(file&, user_ptr<const char> buffer, size_t count, loff_t& position)
{
    uintptr_t p = static_cast<u32>(position);
    if (p >= high_memory)
        return 0;
    return do_write_mem(p, buffer, min<size_t>(count, high_memory - p), position);
}

int mmap_mem(file& file, vm_area_struct& area)
{
    uintptr_t offset = static_cast<uintptr_t>(area.file_pgoff) * PAGE_SIZE;
    // Offsets past the end of memory are treated as device registers, which must not be cached.
    // O_SYNC asks for the same treatment of ordinary memory.
    if (offset >= physical_end() || (file.f_flags & O_SYNC)) {
        area.page_prot = without_caching(area.page_prot);
        area.flags.set(area_flag::io);
    }
    if (remap_page_range(area.start, offset, area.end - area.start, area.page_prot))
        return -EAGAIN;
    return 0;
}

ssize_t read_null(file&, user_ptr<char>, size_t, loff_t&)
{
    return 0;
}

ssize_t write_null(file&, user_ptr<const char>, size_t count, loff_t&)
{
    return count;
}

ssize_t write_full(file&, user_ptr<const char>, size_t, loff_t&)
{
    return -ENOSPC;
}

// Shorter reads are simply cleared, without taking map_sem or touching the page tables.
constexpr size_t remap_from = 4 * PAGE_SIZE;

// Zeroes a piece of the program's buffer; gives the bytes done, and false when it faulted.
bool zero_user(uintptr_t at, size_t count, size_t& done)
{
    size_t missed = __bzero(reinterpret_cast<void*>(at), count);
    done += count - missed;
    return missed == 0;
}

// Maps the zero page, copy-on-write, over whole pages of private writable areas, from the area that
// holds the address on, and gives the bytes so done.
size_t map_zero_over(uintptr_t address, size_t size)
{
    mm_struct& mm = *current->mm;
    sem_guard held(mm.map_sem);
    size_t done = 0;
    for (vm_area_struct* area = find_vma(&mm, address); area && done < size; area = area->next) {
        uintptr_t at = address + done;
        // Stops at a hole or at an area that is read-only or shared. Replacing pages of a shared
        // area would detach this process from memory that others see; the caller clears the bytes
        // not covered here by writing to them.
        if (area->start > at || !area->flags.has(area_flag::write) || area->flags.has(area_flag::shared))
            break;
        size_t count = min<size_t>(size - done, area->end - at);
        unmap_page_range(mm, at, at + count);
        if (map_zero_pages(at, count, area->page_prot))
            break;
        tlb_flush_range(mm, at, at + count);
        done += count;
    }
    return done;
}

// Long reads map the zero page over their whole pages rather than clear them.
ssize_t read_zero(file&, user_ptr<char> buffer, size_t count, loff_t&)
{
    if (!count)
        return 0;
    if (!access_ok(buffer, count))
        return -EFAULT;
    uintptr_t at = buffer.address();
    size_t done = 0;
    bool whole = true;
    if (count >= remap_from) {
        // The bytes up to the next page boundary. With 4096-byte pages, an address 0x100 into a
        // page gives 3840, and an aligned one gives 4096 % 4096 = 0.
        size_t head = min<size_t>(count, PAGE_SIZE - offset_in_page(at)) % PAGE_SIZE;
        whole = zero_user(at, head, done);
        if (whole) {
            size_t pages = round_down(count - done, PAGE_SIZE);
            done += map_zero_over(at + done, pages);
        }
    }
    // Clears what mapping did not cover: the tail, the pages map_zero_over declined, or a whole
    // short read. Pieces end at page boundaries, with a chance to reschedule after each.
    while (whole && done < count) {
        size_t piece = min<size_t>(count - done, PAGE_SIZE - offset_in_page(at + done));
        whole = zero_user(at + done, piece, done);
        reschedule_if_needed();
    }
    // Bytes cleared before a fault are reported as a short read; -EFAULT is given only when there
    // were none.
    return done ? static_cast<ssize_t>(done) : -EFAULT;
}

// A shared mapping needs memory that its users can write to together, so it goes to the shared
// memory code. A private one starts out on the zero page.
int mmap_zero(file&, vm_area_struct& area)
{
    if (area.flags.has(area_flag::shared))
        return shm_zero_mapping_setup(area);
    if (map_zero_pages(area.start, area.end - area.start, area.page_prot))
        return -EAGAIN;
    return 0;
}

constinit const file_operations mem_fops = {
    .llseek = memory_lseek,
    .read = read_mem,
    .write = write_mem,
    .mmap = mmap_mem,
    .open = open_port,
};

constinit const file_operations kmem_fops = {
    .llseek = memory_lseek,
    .read = read_kmem,
    .write = write_kmem,
    .mmap = mmap_mem,
    .open = open_port,
};

constinit const file_operations null_fops = {.llseek = null_lseek, .read = read_null, .write = write_null};

constinit const file_operations zero_fops = {
    .llseek = null_lseek,
    .read = read_zero,
    .write = write_null,
    .mmap = mmap_zero,
};

constinit const file_operations full_fops = {.llseek = null_lseek, .read = read_zero, .write = write_full};

// Minors without a case, such as 4 and 6, give null, which memory_open turns into -ENXIO.
const file_operations* operations_of(unsigned minor)
{
    switch (minor) {
    case 1:
        return &mem_fops;
    case 2:
        return &kmem_fops;
    case 3:
        return &null_fops;
    case 5:
        return &zero_fops;
    case 7:
        return &full_fops;
    case 8:
        return &random_fops;
    case 9:
        return &urandom_fops;
    }
    return nullptr;
}

int memory_open(inode& node, file& file)
{
    const file_operations* operations = operations_of(minor_of(node.i_rdev));
    if (!operations)
        return -ENXIO;
    // Set before the device's own open runs. A table without an open, such as that of the random
    // devices, counts as opened successfully.
    file.f_op = operations;
    return operations->open ? operations->open(node, file) : 0;
}

constinit const file_operations mem_major_fops = {.open = memory_open};

} // namespace

void char_devices_init()
{
    // A failure is only logged, and the other drivers are still started.
    if (register_chrdev(mem_major, "mem", mem_major_fops))
        printk("unable to get major %d for memory devs\n", mem_major);
    // Until the pools exist get_random_bytes fills nothing, so keep this ahead of the drivers
    // below.
    rand_pools_init();
    raw_dev_init();
    fb_dev_init();
    tty_dev_init();
    misc_dev_init();
    soundcore_dev_init();
    dmasound_boot_init();
}
