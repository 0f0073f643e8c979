// The system calls, as functions of the program.
//
// Each answers as the kernel does, except that a failure returns -1 and leaves the error number in
// `errno`. kernel_call makes any call and returns a failure as the negative error number instead.
#pragma once

#include <kavro/abi/calls.h>
#include <kavro/abi/dirent.h>
#include <kavro/abi/errno.h>
#include <kavro/abi/fcntl.h>
#include <kavro/abi/machine.h>
#include <kavro/abi/mman.h>
#include <kavro/abi/poll.h>
#include <kavro/abi/resource.h>
#include <kavro/abi/sched.h>
#include <kavro/abi/signal.h>
#include <kavro/abi/stat.h>
#include <kavro/abi/system.h>
#include <kavro/abi/time.h>
#include <kavro/abi/types.h>
#include <kavro/abi/uio.h>
#include <kavro/abi/wait.h>

extern "C" {

// Read it only after a call has reported failure, and before another call can replace it. It is
// one plain variable, so children that share the program's memory share it too.
extern int errno;
// An array of "NAME=value" strings, ended by a null pointer. getenv searches it and execv hands it
// to the new program.
extern char** environ;
// The value of NAME in the environment that the program was started with, or null.
char* getenv(const char* name);

// Pointers and sizes are passed as long, so callers cast them; arguments left out are zero. errno
// is for the caller to set from the result.
long kernel_call(call_number number, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0,
                 long a5 = 0);

// Skips the functions given to atexit, which exit runs first. A forked child that must not run its
// parent's functions ends this way.
[[noreturn]] void _exit(int status);
[[noreturn]] void exit(int status);
int atexit(void (*function)());

// Processes
pid_t fork();
// On a fresh stack the child has no caller's frame to return into; spawn_thread covers that case
// by running a function.
int clone(unsigned flags, void* stack);
// Runs body(argument) in a child made with `flags` on the stack that ends at `stack_top`; the child exits
// with body's result.
pid_t spawn_thread(int (*body)(void*), void* stack_top, unsigned flags, void* argument);
// Returns only on failure, since success replaces the program. Both arrays end with a null
// pointer.
int execve(const char* path, char* const argv[], char* const envp[]);
// Uses the current environ, and takes the path as it is, with no search through PATH.
int execv(const char* path, char* const argv[]);
// The word left in `status` is raw: pass it to command_status or the W macros before use. A pid of
// -1 means any child.
pid_t wait4(pid_t pid, int* status, u32 options, rusage* usage);
pid_t waitpid(pid_t pid, int* status, u32 options);
pid_t wait(int* status);
pid_t getpid();
pid_t getppid();
pid_t getpgrp();
pid_t getpgid(pid_t pid);
// A pid of 0 means the caller, and a group of 0 makes that process the leader of its own group.
int setpgid(pid_t pid, pid_t group);
pid_t setsid();
pid_t getsid(pid_t pid);
uid_t getuid();
uid_t geteuid();
gid_t getgid();
gid_t getegid();
int setuid(uid_t uid);
int setgid(gid_t gid);
// An id of -1 leaves that one unchanged.
int setreuid(uid_t real, uid_t effective);
int setregid(gid_t real, gid_t effective);
int setresuid(uid_t real, uid_t effective, uid_t saved);
int setresgid(gid_t real, gid_t effective, gid_t saved);
int getresuid(uid_t* real, uid_t* effective, uid_t* saved);
int getresgid(gid_t* real, gid_t* effective, gid_t* saved);
int setfsuid(uid_t uid);
int setfsgid(gid_t gid);
// A count of 0 stores nothing and only returns how many groups there are.
int getgroups(int count, gid_t* groups);
int setgroups(int count, const gid_t* groups);
int nice(int increment);
int getpriority(int which, int who);
int setpriority(int which, int who, int priority);
int getrlimit(unsigned resource, rlimit* limit);
int setrlimit(unsigned resource, const rlimit* limit);
int getrusage(int who, rusage* usage);
int personality(unsigned long persona);
int prctl(int option, unsigned long a1, unsigned long a2, unsigned long a3, unsigned long a4);
int ptrace(int request, pid_t pid, long address, long data);
int sched_yield();
int sched_setscheduler(pid_t pid, int policy, const sched_param* param);
int sched_getscheduler(pid_t pid);
int sched_setparam(pid_t pid, const sched_param* param);
int sched_getparam(pid_t pid, sched_param* param);
int sched_get_priority_max(int policy);
int sched_get_priority_min(int policy);
int sched_rr_get_interval(pid_t pid, timespec* interval);

// Signals
int kill(pid_t pid, int signal);
int raise(int signal);
// A null `action` only reads the present one; a null `old` drops it.
int sigaction(int signal, const signal_action* action, signal_action* old);
// Installs a plain handler with the given flags and an empty mask; returns the old handler or -1.
uintptr_t signal(int signal, uintptr_t handler, u32 flags = SA_RESTART);
// `old` receives the mask from before the change, so giving it back with SIG_SETMASK undoes the
// call.
int sigprocmask(int how, const signal_set* set, signal_set* old);
int sigpending(signal_set* set);
// Sets the mask and sleeps in one step, so no signal can slip in between unblocking and waiting.
// The usual end is -1 with EINTR, after a handler has run.
int sigsuspend(const signal_set* mask);
// Block the signals of `set` beforehand, or they may go to their handlers instead. A null timeout
// waits without limit.
int sigtimedwait(const signal_set* set, signal_info* info, const timespec* timeout);
int sigqueueinfo(pid_t pid, int signal, signal_info* info);
int sigaltstack(const signal_stack* stack, signal_stack* old);
// There is one alarm per process: a new call replaces the old one, and 0 cancels it.
unsigned alarm(unsigned seconds);
int pause();

// Files
ssize_t read(int fd, void* buffer, size_t count);
// May take fewer bytes than asked; write_all repeats it until all are out.
ssize_t write(int fd, const void* buffer, size_t count);
// Leaves the file position where it was, so it does not disturb a read on the same descriptor.
ssize_t pread(int fd, void* buffer, size_t count, off_t offset);
ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset);
ssize_t readv(int fd, const iovec* vector, int count);
ssize_t writev(int fd, const iovec* vector, int count);
// The whole of a small file, such as one of /proc, ended by a zero byte: its length, or -1 if it cannot be
// opened. What does not fit before the zero is left out.
int read_small_file(const char* path, char* buffer, size_t size);
// `mode` matters only when the call creates the file, and umask takes bits away from it.
int open(const char* path, unsigned flags, mode_t mode = 0);
int creat(const char* path, mode_t mode);
int close(int fd);
off_t lseek(int fd, off_t offset, int whence);
int dup(int fd);
// If `to` is open, it is closed first.
int dup2(int fd, int to);
// fds[0] is the end to read from, fds[1] the end to write to. A reader sees the end of the data
// only once every copy of the write end is closed.
int pipe(int fds[2]);
int fcntl(int fd, int command, long argument = 0);
// A pointer argument is cast to long, as tcdrain does with its settings.
int ioctl(int fd, unsigned request, long argument = 0);
// Waits until what was written to the terminal of `fd` has left the line.
int tcdrain(int fd);
int fsync(int fd);
int fdatasync(int fd);
int truncate(const char* path, off_t length);
int ftruncate(int fd, off_t length);
int stat(const char* path, stat_record* into);
int lstat(const char* path, stat_record* into);
int fstat(int fd, stat_record* into);
int statfs(const char* path, statfs_record* into);
int fstatfs(int fd, statfs_record* into);
int access(const char* path, int mode);
int chmod(const char* path, mode_t mode);
int fchmod(int fd, mode_t mode);
int chown(const char* path, uid_t owner, gid_t group);
int lchown(const char* path, uid_t owner, gid_t group);
int fchown(int fd, uid_t owner, gid_t group);
int link(const char* from, const char* to);
int symlink(const char* target, const char* path);
// Adds no ending zero; the result is the length, and the caller must end the text.
int readlink(const char* path, char* buffer, size_t size);
int unlink(const char* path);
int rename(const char* from, const char* to);
int mkdir(const char* path, mode_t mode);
int rmdir(const char* path);
int mknod(const char* path, mode_t mode, dev_t device);
int chdir(const char* path);
int fchdir(int fd);
int chroot(const char* path);
// Returns an int, not the buffer pointer that the C library's form gives.
int getcwd(char* buffer, size_t size);
// Entries differ in length, so step by each one's own record length. 0 means the end of the
// directory.
int getdents(int fd, dirent_record* buffer, unsigned size);
mode_t umask(mode_t mask);
int utime(const char* path, const utimbuf* times);
// The timeout is in milliseconds: 0 returns at once, and a negative one waits without limit.
int poll(pollfd* fds, unsigned count, int timeout);
// `count` is the highest descriptor plus one. The sets are overwritten with the result, so fill
// them again before each call.
int select(int count, fd_set* readable, fd_set* writable, fd_set* failed, timeval* timeout);
void sync();
int mount(const char* source, const char* target, const char* type, u32 flags, const void* data);
int umount(const char* target);
int umount2(const char* target, int flags);
int sysfs(int option, unsigned long a1, unsigned long a2);

// Memory
void* brk(void* end);
// Returns the break from before the change, which is where new space starts; an increment of 0
// only reads it. Failure is the pointer value -1, not null.
void* sbrk(ptrdiff_t increment);
void* mmap(void* address, size_t length, unsigned protection, unsigned flags, int fd, off_t offset);
// The last argument counts pages, not bytes, which lets it reach further into a large file.
void* mmap2(void* address, size_t length, unsigned protection, unsigned flags, int fd, off_t page);
int munmap(void* address, size_t length);
int mprotect(void* address, size_t length, unsigned protection);
// `new_address` is used only with MREMAP_FIXED among the flags.
void* mremap(void* address, size_t old_length, size_t new_length, unsigned flags,
             void* new_address = nullptr);
int mlock(const void* address, size_t length);
int munlock(const void* address, size_t length);
int mlockall(unsigned flags);
int munlockall();
int msync(void* address, size_t length, unsigned flags);
int mincore(void* address, size_t length, unsigned char* vector);
int madvise(void* address, size_t length, int advice);
int cacheflush(void* address, size_t length, int which);
int sysmips(int command, long a1, long a2);

// Time
time_t time(time_t* into);
int stime(const time_t* seconds);
int gettimeofday(timeval* into, timezone* zone);
int settimeofday(const timeval* time, const timezone* zone);
int adjtimex(timex* adjust);
// `remaining` is filled when a signal cuts the wait short; sleep builds its result from it.
int nanosleep(const timespec* duration, timespec* remaining);
unsigned sleep(unsigned seconds);
int getitimer(int which, itimerval* into);
int setitimer(int which, const itimerval* value, itimerval* old);
clock_t times(tms* into);

// The system
int uname(utsname* into);
int sethostname(const char* name, size_t length);
int setdomainname(const char* name, size_t length);
int sysinfo(system_info* into);
int reboot(u32 guard, u32 companion, u32 command, void* argument);
int syslog(int command, char* buffer, int length);
int acct(const char* path);
int swapon(const char* path, unsigned flags);
int swapoff(const char* path);
int capget(void* header, void* data);
int capset(void* header, const void* data);

// Sockets
int socket(int family, int type, int protocol);
int bind(int fd, const void* address, int length);
int connect(int fd, const void* address, int length);
ssize_t sendto(int fd, const void* buffer, size_t count, unsigned flags, const void* to, int length);
// `length` goes both ways: set it to the room at `from` before the call, and read the address's
// size from it afterwards.
ssize_t recvfrom(int fd, void* buffer, size_t count, unsigned flags, void* from, int* length);
int setsockopt(int fd, int level, int name, const void* value, int length);
int getsockopt(int fd, int level, int name, void* value, int* length);
int listen(int fd, int backlog);
int accept(int fd, void* address, int* length);
int shutdown(int fd, int how);
}
