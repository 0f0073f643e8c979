// The machine side of the system calls.
//
// The call number is loaded into v0 by the instruction right before `syscall`: a call that a signal
// interrupts is restarted by the kernel running both again. The fifth and sixth arguments are already
// where the kernel looks for them, at sp+16 and sp+20 of the caller's frame, since the stubs make none.
//
// This file sees only the call numbers: the stubs' C signatures are those of calls.h.
#include <kavro/abi/calls.h>

#define STUB(name, call)                                                                                     \
    extern "C" [[gnu::naked]] void name()                                                                    \
    {                                                                                                        \
        asm volatile(".set noreorder\n"                                                                      \
                     "li $v0, %0\n"                                                                          \
                     "syscall\n"                                                                             \
                     "bnez $a3, call_failed\n"                                                               \
                     "nop\n"                                                                                 \
                     "jr $ra\n"                                                                              \
                     "nop\n"                                                                                 \
                     ".set reorder\n" ::"i"(static_cast<unsigned>(call_number::call)));                      \
    }

#define CALL(name) STUB(name, name)

// A failed call leaves the positive error number in v0; the program sees -1 and errno.
extern "C" [[gnu::naked]] void call_failed()
{
    asm volatile(".set noreorder\n"
                 "lui $t0, %hi(errno)\n"
                 "sw $v0, %lo(errno)($t0)\n"
                 "jr $ra\n"
                 "li $v0, -1\n"
                 ".set reorder\n");
}

// kernel_call(number, a0, a1, a2, a3, a4, a5): the arguments move down by one, and the last two into
// the stack words of a frame of its own. t9 keeps the number across a restart.
extern "C" [[gnu::naked]] void kernel_call()
{
    asm volatile(".set noreorder\n"
                 "move $t9, $a0\n"
                 "move $a0, $a1\n"
                 "move $a1, $a2\n"
                 "move $a2, $a3\n"
                 "lw $a3, 16($sp)\n"
                 "lw $t0, 20($sp)\n"
                 "lw $t1, 24($sp)\n"
                 "addiu $sp, $sp, -24\n"
                 "sw $t0, 16($sp)\n"
                 "sw $t1, 20($sp)\n"
                 "move $v0, $t9\n"
                 "syscall\n"
                 "beqz $a3, 1f\n"
                 "addiu $sp, $sp, 24\n"
                 "subu $v0, $zero, $v0\n"
                 "1: jr $ra\n"
                 "nop\n"
                 ".set reorder\n");
}

// The kernel answers with the read end in v0 and the write end in v1.
extern "C" [[gnu::naked]] void pipe()
{
    asm volatile(".set noreorder\n"
                 "li $v0, %0\n"
                 "syscall\n"
                 "bnez $a3, call_failed\n"
                 "nop\n"
                 "sw $v0, 0($a0)\n"
                 "sw $v1, 4($a0)\n"
                 "jr $ra\n"
                 "move $v0, $zero\n"
                 ".set reorder\n" ::"i"(static_cast<unsigned>(call_number::pipe)));
}

// spawn_thread(body, stack_top, flags, argument). The child starts with the parent's registers on the new
// stack, so body and argument travel in s0 and s1.
extern "C" [[gnu::naked]] void spawn_thread()
{
    asm volatile(".set noreorder\n"
                 "addiu $sp, $sp, -24\n"
                 "sw $s0, 16($sp)\n"
                 "sw $s1, 20($sp)\n"
                 "move $s0, $a0\n"
                 "move $s1, $a3\n"
                 "move $a0, $a2\n"
                 "li $v0, %0\n"
                 "syscall\n"
                 "bnez $a3, 2f\n"
                 "nop\n"
                 "beqz $v0, 1f\n"
                 "nop\n"
                 "lw $s0, 16($sp)\n"
                 "lw $s1, 20($sp)\n"
                 "jr $ra\n"
                 "addiu $sp, $sp, 24\n"
                 "1: addiu $sp, $sp, -16\n"
                 "jalr $s0\n"
                 "move $a0, $s1\n"
                 "move $a0, $v0\n"
                 "li $v0, %1\n"
                 "syscall\n"
                 "2: lw $s0, 16($sp)\n"
                 "lw $s1, 20($sp)\n"
                 "j call_failed\n"
                 "addiu $sp, $sp, 24\n"
                 ".set reorder\n" ::"i"(static_cast<unsigned>(call_number::clone)),
                 "i"(static_cast<unsigned>(call_number::exit)));
}

STUB(_exit, exit)
CALL(fork)
CALL(clone)
CALL(execve)
CALL(wait4)
CALL(waitpid)
CALL(getpid)
CALL(getppid)
CALL(getpgrp)
CALL(getpgid)
CALL(setpgid)
CALL(setsid)
CALL(getsid)
CALL(getuid)
CALL(geteuid)
CALL(getgid)
CALL(getegid)
CALL(setuid)
CALL(setgid)
CALL(setreuid)
CALL(setregid)
CALL(setresuid)
CALL(setresgid)
CALL(getresuid)
CALL(getresgid)
CALL(setfsuid)
CALL(setfsgid)
CALL(getgroups)
CALL(setgroups)
CALL(nice)
CALL(getpriority)
CALL(setpriority)
CALL(getrlimit)
CALL(setrlimit)
CALL(getrusage)
CALL(personality)
CALL(prctl)
CALL(ptrace)
CALL(sched_yield)
CALL(sched_setscheduler)
CALL(sched_getscheduler)
CALL(sched_setparam)
CALL(sched_getparam)
CALL(sched_get_priority_max)
CALL(sched_get_priority_min)
CALL(sched_rr_get_interval)

CALL(kill)
CALL(sigaltstack)
CALL(alarm)

CALL(read)
CALL(write)
CALL(readv)
CALL(writev)
CALL(open)
CALL(creat)
CALL(close)
CALL(lseek)
CALL(dup)
CALL(dup2)
CALL(fcntl)
CALL(ioctl)
CALL(fsync)
CALL(fdatasync)
CALL(truncate)
CALL(ftruncate)
CALL(stat)
CALL(lstat)
CALL(fstat)
CALL(statfs)
CALL(fstatfs)
CALL(access)
CALL(chmod)
CALL(fchmod)
CALL(chown)
CALL(lchown)
CALL(fchown)
CALL(link)
CALL(symlink)
CALL(readlink)
CALL(unlink)
CALL(rename)
CALL(mkdir)
CALL(rmdir)
CALL(mknod)
CALL(chdir)
CALL(fchdir)
CALL(chroot)
CALL(getcwd)
CALL(getdents)
CALL(umask)
CALL(utime)
CALL(poll)
CALL(select)
CALL(sync)
CALL(mount)
CALL(umount)
CALL(umount2)
CALL(sysfs)

CALL(mmap)
CALL(mmap2)
CALL(munmap)
CALL(mprotect)
CALL(mremap)
CALL(mlock)
CALL(munlock)
CALL(mlockall)
CALL(munlockall)
CALL(msync)
CALL(mincore)
CALL(madvise)
CALL(cacheflush)
CALL(sysmips)

CALL(time)
CALL(stime)
CALL(gettimeofday)
CALL(settimeofday)
CALL(adjtimex)
CALL(nanosleep)
CALL(getitimer)
CALL(setitimer)
CALL(times)

CALL(uname)
CALL(sethostname)
CALL(setdomainname)
STUB(sysinfo, sysinfo)
CALL(reboot)
CALL(syslog)
CALL(acct)
CALL(swapon)
CALL(swapoff)
CALL(capget)
CALL(capset)
CALL(socket)
CALL(bind)
CALL(connect)
CALL(sendto)
CALL(recvfrom)
CALL(setsockopt)
CALL(getsockopt)
CALL(listen)
CALL(accept)
CALL(shutdown)
