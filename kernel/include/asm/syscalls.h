// The system calls that depend on the processor or on its calling convention.
#pragma once

#include <asm/exception_frame.h>
#include <kavro/abi/machine.h>
#include <kavro/abi/signal.h>
#include <kavro/vfs/binfmt.h>

// The frame takes up no argument word, so by its signature this handler reads none, yet
// `takes_frame` keeps its slot from being `plain`.
long sys_syscall(exception_frame& frame);
long sys_fork(exception_frame& frame);
// Words are counted behind the frame: `clone_flags` is word 0 and `stack` word 1.
long sys_clone(exception_frame& frame, u32 clone_flags, uintptr_t stack);
long sys_execve(exception_frame& frame, user_ptr<const char> path, user_strings argv, user_strings envp);
long sys_pipe(exception_frame& frame);
long sys_ptrace(int request, pid_t pid, uintptr_t address, u32 data);

// Six one-word arguments reach `max_call_words`, the last two from the caller's stack. A 64-bit
// offset would be rounded up from word 5 to 6 and end at 8, which `make_syscall_slot` rejects.
long sys_mmap(uintptr_t address, size_t length, u32 protection, u32 map_flags, unsigned fd, off_t offset);
long sys_mmap2(uintptr_t address, size_t length, u32 protection, u32 map_flags, unsigned fd, u32 first_page);
long sys_cacheflush();

long sys_sigaction(int signal, user_ptr<const signal_action> action, user_ptr<signal_action> old);
long sys_sigaltstack(exception_frame& frame, user_ptr<const signal_stack> stack, user_ptr<signal_stack> old);
long sys_sigsuspend(exception_frame& frame, user_ptr<const signal_set> set);
long sys_rt_sigsuspend(exception_frame& frame, user_ptr<const signal_set> set, size_t set_size);
long sys_sigreturn(exception_frame& frame);
long sys_rt_sigreturn(exception_frame& frame);

long sys_uname_old(user_ptr<old_utsname> names);
long sys_uname_oldest(user_ptr<oldest_utsname> names);
long sys_sysmips(int command, u32 first, u32 second);
// `pointer` is word 4, the first beyond `register_words`, so the slot isn't `plain` even without a
// frame.
long sys_ipc(u32 call, u32 first, u32 second, u32 third, user_ptr<const u32> pointer);

// These give -ENOSYS.
long sys_ioperm();
long sys_iopl();
long sys_vm86();
long sys_cachectl();
