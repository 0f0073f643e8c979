// The system calls whose form is this processor family's own.
#include "page_fault.h"
#include <asm/cache.h>
#include <asm/syscalls.h>
#include <asm/uaccess.h>
#include <kavro/abi/mman.h>
#include <kavro/core/capability.h>
#include <kavro/core/softirq.h>
#include <kavro/core/system.h>
#include <kavro/core/unconfigured.h>
#include <kavro/lib/string.h>
#include <kavro/memory/mm.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/namei.h>

namespace {

// Serves the system calls that need the trapped register frame, an older argument layout or a
// processor-specific command. The calls that create a process or load a program take values from
// the frame and pass it on to the common kernel code, and the mapping calls meet in one path that
// counts offsets in pages. The command multiplexers check or unpack their arguments before they
// branch to a handler. Program memory is reached through the user-access helpers, whose failures
// come back as negative error numbers.
long set_host_name(user_ptr<const char> name)
{
    if (!capable(capability::sys_admin))
        return -EPERM;
    // The zeroes matter: the bytes behind the copied text stay zero, so the name ends properly
    // whatever was read.
    char copy[UTS_FIELD_SIZE] = {};
    size_t size = strlen_user(name);
    // Zero covers both an empty name and one that strlen_user could not measure. The upper bound
    // leaves room for at least one zero byte behind the text.
    if (size == 0 || size >= sizeof copy)
        return -EINVAL;
    if (copy_from_user(copy, name, size))
        return -EFAULT;
    // One byte more than the text is copied, so the terminator overwrites what a longer earlier
    // name left there. The global is touched only after the whole name has arrived.
    memcpy(system_utsname.nodename, copy, size + 1);
    return 0;
}

// Another task can come between the load and the store only while the store waits for its page. So the
// store is tried where it may not wait, and after a miss the page is fetched and the word read again.
long atomic_set(user_ptr<u32> word, u32 value)
{
    for (;;) {
        u32 old;
        // The old value is read afresh in each round, because the word may have changed while
        // make_writable slept.
        if (int error = get_user(old, word))
            return error;
        // With bottom halves off, do_page_fault takes the fix-up path at once instead of sleeping,
        // so put_user fails on a missing page. The guard ends with this statement, before
        // make_writable, which may sleep.
        if (bh_guard no_waiting; put_user(value, word) == 0)
            return old;
        // The first and the last byte are both tried, since a word that is not aligned can lie
        // across two pages. Success only means that the next round may store; if the page is gone
        // again by then, the loop repeats.
        if (!make_writable(word.address()) || !make_writable(word.address() + sizeof value - 1))
            return -EFAULT;
    }
}

} // namespace

long sys_fork(exception_frame& frame)
{
    // The child starts on the parent's stack address. Without CLONE_VM it has its own copy of the
    // memory, so the two do not disturb each other.
    return create_process(SIGCHLD, frame.regs[reg::sp], frame);
}

long sys_clone(exception_frame& frame, u32 clone_flags, uintptr_t stack)
{
    // A stack of zero means that the child keeps the caller's stack pointer.
    return create_process(clone_flags, stack ? stack : frame.regs[reg::sp], frame);
}

long sys_execve(exception_frame& frame, user_ptr<const char> path, user_strings argv, user_strings envp)
{
    // The copy lives until do_execve returns, and its destructor then releases it on success and
    // failure alike.
    path_copy name(path);
    return name ? do_execve(name.text(), argv, envp, frame) : name.error();
}

long sys_pipe(exception_frame& frame)
{
    int fds[2];
    if (int error = create_pipe(fds))
        return error;
    // The call has two results: the read end is returned and the write end goes straight into the
    // frame. For descriptors 3 and 4 the program finds 3 as the return value and 4 in v1. The
    // frame is left alone on failure.
    frame.regs[reg::v1] = fds[1];
    return fds[0];
}

long sys_mmap2(uintptr_t address, size_t length, u32 protection, u32 map_flags, unsigned fd, u32 first_page)
{
    // Declared before the guard, so that it is destroyed after it: the file reference is dropped
    // only once the semaphore is free. For an anonymous mapping it stays null and `fd` is ignored.
    ref<file> mapped;
    if (!(map_flags & MAP_ANONYMOUS)) {
        mapped = get_file_ref(fd);
        if (!mapped)
            return -EBADF;
    }
    sem_guard guard(current->mm->map_sem);
    // These two flags are stripped, so a program cannot set them through this call.
    return do_mmap_pgoff(mapped.get(), address, length, protection,
                         map_flags & ~(MAP_DENYWRITE | MAP_EXECUTABLE), first_page);
}

long sys_mmap(uintptr_t address, size_t length, u32 protection, u32 map_flags, unsigned fd, off_t offset)
{
    // The offset here is in bytes, while sys_mmap2 counts pages.
    return sys_mmap2(address, length, protection, map_flags, fd, offset >> PAGE_SHIFT);
}

long sys_cacheflush()
{
    _flush_cache_all();
    return 0;
}

long sys_uname_old(user_ptr<old_utsname> names)
{
    // Copies the front of the current structure, so old_utsname has to match the beginning of
    // utsname.
    return !names || copy_to_user(names, &system_utsname, sizeof(old_utsname)) ? -EFAULT : 0;
}

long sys_uname_oldest(user_ptr<oldest_utsname> names)
{
    const utsname& all = system_utsname;
    // The order must be that of the fields in oldest_utsname, because the loop pairs them by
    // index.
    const char* const sources[] = {all.sysname, all.nodename, all.release, all.version, all.machine};
    // Each copy stops one byte short of its field, so the zero set here remains as the terminator
    // of a name that had to be cut.
    oldest_utsname cut = {};
    for (size_t i = 0; i < array_size(sources); i++)
        memcpy(cut.fields[i], sources[i], sizeof cut.fields[i] - 1);
    return names ? put_user(cut, names) : -EFAULT;
}

long sys_sysmips(int command, u32 first, u32 second)
{
    switch (command) {
    case SYSMIPS_SET_HOST_NAME:
        return set_host_name(user_ptr<const char>(first));
    case SYSMIPS_FLUSH_CACHES:
        return sys_cacheflush();
    case SYSMIPS_FIXUP_MODE:
        // Only the mode bits change. If the mask were 0b011, flags of 0b110 and an argument of
        // 0b101 would give 0b100 and then 0b101.
        current->thread.mips_flags &= ~mips_fixup_mode_bits;
        current->thread.mips_flags |= first & mips_fixup_mode_bits;
        return 0;
    case SYSMIPS_READ_NVRAM:
        return -EIO;
    case SYSMIPS_ATOMIC_SET:
        return atomic_set(user_ptr<u32>(first), second);
    default:
        return -EINVAL;
    }
}

// No operation is provided, but the arguments that this call unpacks for them are checked first.
long sys_ipc(u32 call, u32, u32, u32, user_ptr<const u32> pointer)
{
    u32 version = call >> 16;
    // Reads up to two words merely to find out whether they can be read, and drops them. A null
    // pointer gives -EINVAL, an unreadable one -EFAULT.
    auto unpack = [&](size_t words) {
        u32 packed[2];
        return !pointer ? -EINVAL : copy_from_user(packed, pointer, words * sizeof(u32)) ? -EFAULT : 0;
    };

    switch (static_cast<ipc_call>(call)) {
    case ipc_call::semop:
        return sys_semop();
    case ipc_call::semget:
        return sys_semget();
    case ipc_call::semctl:
        if (int error = unpack(1))
            return error;
        return sys_semctl();
    case ipc_call::msgsnd:
        return sys_msgsnd();
    case ipc_call::msgrcv:
        if (int error = version == 0 ? unpack(2) : 0)
            return error;
        return sys_msgrcv();
    case ipc_call::msgget:
        return sys_msgget();
    case ipc_call::msgctl:
        return sys_msgctl();
    case ipc_call::shmat:
        return version == 1 && current->thread.user_space_mask != any_address_mask ? -EINVAL : sys_shmat();
    case ipc_call::shmdt:
        return sys_shmdt();
    case ipc_call::shmget:
        return sys_shmget();
    case ipc_call::shmctl:
        return sys_shmctl();
    }
    return -EINVAL;
}

long sys_ioperm()
{
    return -ENOSYS;
}

long sys_iopl()
{
    return -ENOSYS;
}

long sys_vm86()
{
    return -ENOSYS;
}

long sys_cachectl()
{
    return -ENOSYS;
}
