// Running a program: the registry of formats, the search through it, and the end of the old program.
//
// Loaders sleep, so the format in use is pinned, and the walk steps on from it only afterwards.
#include <asm/cache.h>
#include <asm/tlb.h>
#include <asm/uaccess.h>
#include <kavro/core/module.h>
#include <kavro/core/signal.h>
#include <kavro/lib/string.h>
#include <kavro/memory/mm.h>
#include <kavro/vfs/binprm.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/namei.h>
#include <kavro/vfs/syscalls.h>

namespace {

constinit slist<binfmt, &binfmt::next> binfmt_list;

// Offers a file to each format that has the operation, until `offer` says that the matter is settled.
template <typename Operation, typename Offer>
void ask_formats(Operation binfmt::* operation, Offer offer)
{
    for (binfmt* format = binfmt_list.first(); format; format = format->next) {
        if (!(format->*operation) || !module_try_get(format->owner))
            continue;
        bool settled = offer(format->*operation);
        module_put(format->owner);
        if (settled)
            return;
    }
}

int replace_exec_map()
{
    mm_struct* old = current->mm;
    if (old && old->user_count == 1) {
        _flush_cache_mm(*old);
        release_vfork_parent();
        exit_mmap(*old);
        tlb_flush_mm(*old);
        return 0;
    }

    mm_struct* fresh = alloc_mm();
    if (!fresh)
        return -ENOMEM;
    mm_struct* was_running = exchange(current->running_mm, fresh);
    current->mm = fresh;
    activate_address_space(*fresh);
    release_vfork_parent();
    if (old)
        drop_mm_user(*old);
    else
        drop_mm_reference(*was_running);
    return 0;
}

// Nothing has changed when it fails.
int leave_shared_resources()
{
    owned<signal_handlers> own_handlers;
    if (current->sig_handlers->count > 1) {
        own_handlers.reset(kmalloc_array<signal_handlers>(1, MEM_KERNEL));
        if (!own_handlers)
            return -ENOMEM;
    }
    if (int error = replace_exec_map())
        return error;
    if (own_handlers) {
        *own_handlers = *current->sig_handlers;
        own_handlers->count = 1;
        signal_handlers* shared = exchange(current->sig_handlers, own_handlers.detach());
        if (--shared->count == 0)
            kfree(shared);
    }
    return 0;
}

// A close may sleep while a sharer grows the table, so its arrays are looked up afresh each time.
void close_marked_descriptors(files_table& table)
{
    for (unsigned fd = 0;; fd++) {
        unsigned limit = min(table.max_fds, table.max_fd_bits);
        fd = find_next_set_bit(table.close_on_exec, limit, fd);
        if (fd >= limit)
            return;
        clear_bit(table.close_on_exec, fd);
        sys_close(fd);
    }
}

void take_name(const char* path)
{
    const char* slash = strrchr(path, '/');
    strncpy(current->command_name, slash ? slash + 1 : path, command_name_size - 1);
    current->command_name[command_name_size - 1] = '\0';
}

int collect_strings(binprm& exec, user_strings argv, user_strings envp)
{
    if (int error = copy_strings_kernel(1, &exec.filename, exec))
        return error;
    exec.exec_name_pos = exec.arg_pos;
    if (int error = copy_user_strings(exec.envc, envp, exec))
        return error;
    return copy_user_strings(exec.argc, argv, exec);
}

int load_library(file& library)
{
    int outcome = -ENOEXEC;
    if (library.f_dentry && operation_of(library, &file_operations::read))
        ask_formats(&binfmt::load_library, [&](auto load) { return (outcome = load(library)) != -ENOEXEC; });
    return outcome;
}

} // namespace

int register_binfmt(binfmt* format)
{
    if (!format)
        return -EINVAL;
    if (format->next || binfmt_list.contains(*format))
        return -EBUSY;
    binfmt_list.push_front(*format);
    return 0;
}

int unregister_binfmt(binfmt* format)
{
    if (!format || !binfmt_list.remove(*format))
        return -EINVAL;
    format->next = nullptr;
    return 0;
}

void set_binary_format(binfmt& format)
{
    module_get(format.owner);
    if (binfmt* old = exchange(current->binary_format, &format))
        module_put(old->owner);
}

result<ref<file>> open_exec(const char* path)
{
    result<ref<dentry>> found = lookup_dentry(path, nullptr, lookup_flag::follow_final_link);
    if (!found)
        return fail(found.error());
    inode* node = found->d_inode;
    if (!node)
        return fail(-ENOENT);
    if (!is_regular(*node))
        return fail(-EACCES);
    if (int error = permission(*node, access::execute))
        return fail(error);
    return open_dentry(found.take(), O_RDONLY);
}

long kernel_read(file& from, u32 offset, void* buffer, size_t count)
{
    auto read = operation_of(from, &file_operations::read);
    if (!read)
        return -ENOSYS;
    kernel_access_guard guard;
    loff_t position = offset;
    return read(from, as_user_ptr(static_cast<char*>(buffer)), count, position);
}

int flush_old_exec(binprm& exec)
{
    sem_guard guard(current->exit_lock);
    if (int error = leave_shared_resources())
        return error;

    // Whoever may not read the file, or gains rights from it, must not see it in a core file or a tracer.
    bool keeps_secrets = exec.new_uid != current->euid || exec.new_gid != current->egid ||
                         permission(inode_of(*exec.file), access::read) != 0;
    if (keeps_secrets)
        current->may_dump_core = false;
    else if (current->euid == current->uid && current->egid == current->gid)
        current->may_dump_core = true;

    take_name(exec.filename);
    fpu_release_on_exec();
    current->exec_count++;
    reset_signal_handlers(*current);
    current->altstack_base = 0;
    current->altstack_size = 0;
    close_marked_descriptors(*current->files);
    return 0;
}

// A format that has given the file up, as the script format does, leaves nothing for the next to look at.
int search_binary_handler(binprm& exec, exception_frame& frame)
{
    int outcome = -ENOEXEC;
    ask_formats(&binfmt::load_program,
                [&](auto load) { return (outcome = load(exec, frame)) != -ENOEXEC || !exec.file; });
    if (outcome >= 0) {
        exec.file.reset();
        current->has_execed = true;
    }
    return outcome;
}

int do_execve(const char* path, user_strings argv, user_strings envp, exception_frame& frame)
{
    result<ref<file>> opened = open_exec(path);
    if (!opened)
        return opened.error();
    binprm exec{.file = opened.take(), .filename = path};

    int max_strings = exec.arg_pos / sizeof(u32);
    exec.argc = count_user_pointers(argv, max_strings);
    if (exec.argc < 0)
        return exec.argc;
    exec.envc = count_user_pointers(envp, max_strings);
    if (exec.envc < 0)
        return exec.envc;
    if (int got = prepare_binprm(exec); got < 0)
        return got;
    if (int error = collect_strings(exec, argv, envp))
        return error;
    return search_binary_handler(exec, frame);
}

long sys_uselib(user_ptr<const char> path)
{
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0)
        return fd;
    int outcome = -ENOEXEC;
    if (ref<file> library = get_file_ref(fd))
        outcome = load_library(*library);
    sys_close(fd);
    return outcome;
}
