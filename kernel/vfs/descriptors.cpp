// Descriptor tables: numbers to open files, with the sets of numbers taken and closed at exec.
//
// A table starts on the arrays inside it and grows in steps. Allocating may sleep while a sharer grows the
// same table, so each growth looks at the size again afterwards and keeps the larger table.

#include <asm/irqflags.h>
#include <asm/page.h>
#include <kavro/core/log.h>
#include <kavro/core/task.h>
#include <kavro/lib/string.h>
#include <kavro/memory/page_alloc.h>
#include <kavro/memory/slab.h>
#include <kavro/memory/vmalloc.h>
#include <kavro/vfs/files_table.h>

namespace {

void* alloc_table_memory(size_t bytes)
{
    if (bytes < PAGE_SIZE)
        return kmalloc(bytes, MEM_KERNEL);
    if (bytes == PAGE_SIZE)
        return get_free_pages(MEM_KERNEL, 0);
    return vmalloc(bytes);
}

void free_table_memory(void* memory, size_t bytes)
{
    if (bytes < PAGE_SIZE)
        kfree(memory);
    else if (bytes == PAGE_SIZE)
        free_pages(memory, 0);
    else
        vfree(memory);
}

unsigned next_array_size(unsigned size)
{
    if (size < 256)
        return 256;
    if (size < 1024)
        return 1024;
    return min(size * 2, max_descriptors);
}

unsigned next_set_size(unsigned bits)
{
    if (bits < 8 * PAGE_SIZE)
        return 8 * PAGE_SIZE;
    return min(bits * 2, max_descriptors);
}

files_table& own_table()
{
    return *current->files;
}

} // namespace

file** alloc_descriptor_array(unsigned count)
{
    return static_cast<file**>(alloc_table_memory(count * sizeof(file*)));
}

u32* alloc_descriptor_set(unsigned bits)
{
    return static_cast<u32*>(alloc_table_memory(bits / 8));
}

void free_fd_array(file** array, unsigned count)
{
    if (!array) {
        printk(KERN_ERR "free_fd_arrayarray = 0 (num = %d)\n", count);
        return;
    }
    if (count > embedded_fds)
        free_table_memory(array, count * sizeof(file*));
}

void free_fdset(u32* set, unsigned bits)
{
    if (!set) {
        printk(KERN_ERR "free_fdsetarray = 0 (num = %d)\n", bits);
        return;
    }
    if (bits > embedded_fd_bits)
        free_table_memory(set, bits / 8);
}

int grow_fd_array(files_table& table, unsigned number)
{
    if (table.max_fds >= max_descriptors || number >= max_descriptors)
        return -EMFILE;
    unsigned size = table.max_fds;
    do
        size = next_array_size(size);
    while (size <= number);

    file** array = alloc_descriptor_array(size);
    if (!array)
        return -ENOMEM;
    if (table.max_fds >= size) {
        free_table_memory(array, size * sizeof(file*));
        return 0;
    }
    file** old = table.fd;
    unsigned old_size = table.max_fds;
    {
        irq_guard guard;
        for (unsigned i = 0; i < size; i++)
            array[i] = i < old_size ? old[i] : nullptr;
        table.fd = array;
        table.max_fds = size;
    }
    free_fd_array(old, old_size);
    return 0;
}

int grow_fdset(files_table& table, unsigned number)
{
    if (table.max_fd_bits >= max_descriptors || number >= max_descriptors)
        return -EMFILE;
    unsigned bits = table.max_fd_bits;
    do
        bits = next_set_size(bits);
    while (bits <= number);

    u32* open = alloc_descriptor_set(bits);
    u32* closing = alloc_descriptor_set(bits);
    if (!open || !closing || table.max_fd_bits >= bits) {
        // Fresh sets are never the ones inside the table.
        if (open)
            free_table_memory(open, bits / 8);
        if (closing)
            free_table_memory(closing, bits / 8);
        return open && closing ? 0 : -ENOMEM;
    }
    unsigned old_bits = table.max_fd_bits;
    u32* old_open = table.open_fds;
    u32* old_closing = table.close_on_exec;
    memcpy(open, old_open, old_bits / 8);
    memset(reinterpret_cast<char*>(open) + old_bits / 8, 0, (bits - old_bits) / 8);
    memcpy(closing, old_closing, old_bits / 8);
    memset(reinterpret_cast<char*>(closing) + old_bits / 8, 0, (bits - old_bits) / 8);
    {
        irq_guard guard;
        table.max_fd_bits = bits;
        table.open_fds = open;
        table.close_on_exec = closing;
    }
    free_fdset(old_open, old_bits);
    free_fdset(old_closing, old_bits);
    return 0;
}

ref<file> get_file_ref(unsigned fd)
{
    file* found = own_table().file_at(fd);
    if (!found)
        return nullptr;
    irq_guard guard;
    return share_ref(found);
}

int get_unused_fd()
{
    files_table& table = own_table();
    for (;;) {
        unsigned number = find_next_zero_bit(table.open_fds, table.max_fd_bits, table.next_fd_hint);
        if (number >= current_limit(RLIMIT_NOFILE))
            return -EMFILE;
        if (number >= table.max_fd_bits) {
            if (int error = grow_fdset(table, number))
                return error;
            continue;
        }
        if (number >= table.max_fds) {
            if (int error = grow_fd_array(table, number))
                return error;
            continue;
        }
        set_bit(table.open_fds, number);
        clear_bit(table.close_on_exec, number);
        table.next_fd_hint = number + 1;
        if (table.fd[number]) {
            printk("get_unused_fd: slot %d not NULL!\n", number);
            table.fd[number] = nullptr;
        }
        return static_cast<int>(number);
    }
}

void release_unused_fd(unsigned fd)
{
    files_table& table = own_table();
    clear_bit(table.open_fds, fd);
    if (fd < table.next_fd_hint)
        table.next_fd_hint = fd;
}

void install_fd(unsigned fd, ref<file> opened)
{
    file* previous;
    {
        irq_guard guard;
        previous = exchange(own_table().fd[fd], opened.detach());
    }
    if (previous)
        drop_file_ref(*previous);
}
