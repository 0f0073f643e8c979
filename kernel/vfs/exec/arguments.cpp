// The arguments and environment of a new program: gathered in kernel pages while the old address space
// still exists, and then mapped as the top of the new stack.
#include <asm/cache.h>
#include <asm/uaccess.h>
#include <kavro/core/log.h>
#include <kavro/core/signal.h>
#include <kavro/memory/mm.h>
#include <kavro/vfs/binprm.h>

namespace {

constexpr uintptr_t arg_area_base = user_space_end - arg_area_size;

// Null without memory.
char* place_of(binprm& exec, uintptr_t position)
{
    ref<page>& holder = exec.arg_pages[position >> PAGE_SHIFT];
    if (!holder) {
        holder = alloc_page(MEM_USER);
        if (holder)
            _clear_page(holder->vaddr);
    }
    return holder ? holder->vaddr + offset_in_page(position) : nullptr;
}

int push_string(binprm& exec, user_ptr<const char> text)
{
    size_t size = strnlen_user(text, exec.arg_pos);
    if (size == 0)
        return -EFAULT;
    if (size > exec.arg_pos)
        return -E2BIG;
    exec.arg_pos -= size;

    for (size_t done = 0; done < size;) {
        char* to = place_of(exec, exec.arg_pos + done);
        if (!to)
            return -ENOMEM;
        size_t piece = min(size - done, PAGE_SIZE - offset_in_page(address_of(to)));
        if (copy_from_user(to, text + done, piece))
            return -EFAULT;
        done += piece;
    }
    return 0;
}

void install_arg_page(task& owner, ref<page> strings, uintptr_t address)
{
    if (strings->count != 1)
        printk("mem_map disagrees with %p at %08lx\n", strings.get(), address);
    pte* entry = pte_alloc(owner.mm->pgd->slot(address), address);
    if (!entry) {
        force_sig(SIGKILL, owner);
        return;
    }
    if (!entry->empty()) {
        printk("%s:%d: bad pte %016x.\n", "exec", __LINE__, entry->raw);
        return;
    }
    _flush_page_to_ram(*strings);
    *entry = pte::of_frame(frame_of(*strings.detach()), protection_written);
    owner.mm->resident_pages++;
}

} // namespace

int count_user_pointers(user_strings array, int limit)
{
    for (int count = 0; array; count++) {
        user_ptr<const char> text;
        if (int error = get_user(text, array + count))
            return error;
        if (!text)
            return count;
        if (count == limit)
            return -E2BIG;
    }
    return 0;
}

int copy_user_strings(int count, user_strings array, binprm& exec)
{
    while (count-- > 0) {
        user_ptr<const char> text;
        if (get_user(text, array + count) || !text)
            return -EFAULT;
        if (int error = push_string(exec, text))
            return error;
    }
    return 0;
}

int copy_strings_kernel(int count, const char* const* array, binprm& exec)
{
    kernel_access_guard guard;
    return copy_user_strings(count, user_strings(address_of(array)), exec);
}

int prepend_argument(binprm& exec, const char* text)
{
    int error = copy_strings_kernel(1, &text, exec);
    if (!error)
        exec.argc++;
    return error;
}

// The path name at the top is the kernel's own copy, so the search for a terminator ends there at the latest.
void remove_arg_zero(binprm& exec)
{
    if (exec.argc == 0)
        return;
    while (*place_of(exec, exec.arg_pos++) != '\0') {
    }
    exec.argc--;
}

int setup_arg_pages(binprm& exec)
{
    exec.arg_pos += arg_area_base;
    exec.exec_name_pos += arg_area_base;

    vm_area_struct* stack = area_record_cache.alloc(MEM_KERNEL);
    if (!stack)
        return -ENOMEM;
    mm_struct& mm = *current->mm;
    sem_guard guard(mm.map_sem);
    stack->owner = &mm;
    stack->start = page_start(exec.arg_pos);
    stack->end = user_space_end;
    stack->page_prot = protection_read;
    stack->flags = area_all_access | area_may_all | area_flag::grows_down;
    insert_vm_struct(mm, *stack);
    mm.total_pages = stack->page_count();

    // A page below the area held only an argument that has been removed since.
    for (uintptr_t address = page_start(exec.arg_pos); address != user_space_end; address += PAGE_SIZE) {
        if (ref<page>& strings = exec.arg_pages[(address - arg_area_base) >> PAGE_SHIFT])
            install_arg_page(*current, move(strings), address);
    }
    return 0;
}
