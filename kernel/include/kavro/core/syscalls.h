// The system calls of the kernel core.
#pragma once

#include <kavro/abi/capability.h>
#include <kavro/abi/resource.h>
#include <kavro/abi/sched.h>
#include <kavro/abi/signal.h>
#include <kavro/abi/system.h>
#include <kavro/lib/types.h>

// Processes
long sys_exit(int code);
// A `pid` above 0 names one child, 0 the children in the caller's process group, -1 any child, and
// a lower value a group: -5 waits for the children in group 5.
long sys_wait4(pid_t pid, user_ptr<int> status, u32 options, user_ptr<rusage> usage);
long sys_waitpid(pid_t pid, user_ptr<int> status, u32 options);
long sys_getpid();
long sys_getppid();
// Zeros stand for defaults: `pid` 0 is the caller, and `pgrp` 0 makes the target the leader of a
// group numbered by its own pid.
long sys_setpgid(pid_t pid, pid_t pgrp);
long sys_getpgid(pid_t pid);
long sys_getpgrp();
long sys_getsid(pid_t pid);
long sys_setsid();
// The low byte alone picks the domain: 0x4000001 & 0xff is 1, so the 0x4000000 bit takes no part
// in the choice.
long sys_personality(u32 personality);
long sys_prctl(int option, u32 argument);
long sys_umask(mode_t mask);

// Identity
long sys_getuid();
long sys_geteuid();
long sys_getgid();
long sys_getegid();
long sys_setuid(uid_t id);
long sys_setgid(gid_t id);
// An id of -1 leaves that one unchanged, here and in the three calls below.
long sys_setreuid(uid_t real, uid_t effective);
long sys_setregid(gid_t real, gid_t effective);
long sys_setresuid(uid_t real, uid_t effective, uid_t saved);
long sys_setresgid(gid_t real, gid_t effective, gid_t saved);
long sys_getresuid(user_ptr<uid_t> real, user_ptr<uid_t> effective, user_ptr<uid_t> saved);
long sys_getresgid(user_ptr<gid_t> real, user_ptr<gid_t> effective, user_ptr<gid_t> saved);
long sys_setfsuid(uid_t id);
long sys_setfsgid(gid_t id);
// A `size` of 0 writes nothing and just returns the count, so that a caller can size its buffer
// first.
long sys_getgroups(int size, user_ptr<gid_t> groups);
long sys_setgroups(int count, user_ptr<const gid_t> groups);
long sys_capget(user_ptr<capability_header> header, user_ptr<capability_data> data);
long sys_capset(user_ptr<capability_header> header, user_ptr<const capability_data> data);

// Limits, usage and scheduling
long sys_getrlimit(unsigned resource, user_ptr<rlimit> limit);
long sys_setrlimit(unsigned resource, user_ptr<const rlimit> limit);
long sys_getrusage(int who, user_ptr<rusage> usage);
long sys_times(user_ptr<tms> times);
long sys_nice(int increment);
long sys_setpriority(int which, int who, int niceness);
long sys_getpriority(int which, int who);
long sys_sched_setscheduler(pid_t pid, int policy, user_ptr<const sched_param> param);
long sys_sched_setparam(pid_t pid, user_ptr<const sched_param> param);
long sys_sched_getscheduler(pid_t pid);
long sys_sched_getparam(pid_t pid, user_ptr<sched_param> param);
// `yield_processor` marks a yield as the SCHED_YIELD bit inside `sched_policy`, so while the bit
// is set that field does not equal the plain policy.
long sys_sched_yield();
long sys_sched_get_priority_max(int policy);
long sys_sched_get_priority_min(int policy);
long sys_sched_rr_get_interval(pid_t pid, user_ptr<timespec> interval);

// Signals
long sys_kill(pid_t pid, int signal);
long sys_sgetmask();
long sys_ssetmask(u32 mask);
// A u32 set, here and in sigprocmask, has room for signals 1 to 32, signal n at bit n - 1. Higher
// signals need the rt_ calls, whose set takes 32 hex digits, or 128 bits.
long sys_sigpending(user_ptr<u32> set);
long sys_sigprocmask(int how, user_ptr<const u32> set, user_ptr<u32> old);
long sys_rt_sigaction(int signal, user_ptr<const signal_action> action, user_ptr<signal_action> old,
                      size_t set_size);
long sys_rt_sigprocmask(int how, user_ptr<const signal_set> set, user_ptr<signal_set> old, size_t set_size);
long sys_rt_sigpending(user_ptr<signal_set> set, size_t set_size);
long sys_rt_sigtimedwait(user_ptr<const signal_set> set, user_ptr<signal_info> info,
                         user_ptr<const timespec> timeout, size_t set_size);
long sys_rt_sigqueueinfo(pid_t pid, int signal, user_ptr<const signal_info> info);

// Time
long sys_time(user_ptr<time_t> where);
long sys_stime(user_ptr<const time_t> where);
long sys_gettimeofday(user_ptr<timeval> time, user_ptr<timezone> zone);
long sys_settimeofday(user_ptr<const timeval> time, user_ptr<const timezone> zone);
// Frequencies are scaled by 65536: 1 ppm is 65536, and the limit of 512 ppm is 33554432.
long sys_adjtimex(user_ptr<timex> record);
long sys_getitimer(int which, user_ptr<itimerval> value);
long sys_setitimer(int which, user_ptr<const itimerval> value, user_ptr<itimerval> old);
long sys_alarm(u32 seconds);
// When a signal cuts the sleep short, the time still left goes to `remainder`, unless that is
// null, so that the caller can resume.
long sys_nanosleep(user_ptr<const timespec> request, user_ptr<timespec> remainder);

// The system
long sys_syslog(int type, user_ptr<char> buffer, int length);
long sys_uname(user_ptr<utsname> names);
// `length` bounds the name, which needs no terminator in the caller's buffer.
long sys_sethostname(user_ptr<const char> name, size_t length);
long sys_setdomainname(user_ptr<const char> name, size_t length);
long sys_reboot(u32 guard, u32 companion, u32 command, user_ptr<const char> argument);
long sys_sysinfo(user_ptr<system_info> info);
long sys_sysctl();
long sys_acct();
