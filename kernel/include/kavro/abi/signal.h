// Signals: their numbers, sets, actions and information records.
#pragma once

#include <kavro/abi/types.h>

inline constexpr int SIGHUP = 1;
inline constexpr int SIGINT = 2;
inline constexpr int SIGQUIT = 3;
inline constexpr int SIGILL = 4;
inline constexpr int SIGTRAP = 5;
inline constexpr int SIGABRT = 6;
inline constexpr int SIGEMT = 7;
inline constexpr int SIGFPE = 8;
inline constexpr int SIGKILL = 9;
inline constexpr int SIGBUS = 10;
inline constexpr int SIGSEGV = 11;
inline constexpr int SIGSYS = 12;
inline constexpr int SIGPIPE = 13;
inline constexpr int SIGALRM = 14;
inline constexpr int SIGTERM = 15;
inline constexpr int SIGUSR1 = 16;
inline constexpr int SIGUSR2 = 17;
inline constexpr int SIGCHLD = 18;
inline constexpr int SIGPWR = 19;
inline constexpr int SIGWINCH = 20;
inline constexpr int SIGURG = 21;
inline constexpr int SIGIO = 22;
inline constexpr int SIGSTOP = 23;
inline constexpr int SIGTSTP = 24;
inline constexpr int SIGCONT = 25;
inline constexpr int SIGTTIN = 26;
inline constexpr int SIGTTOU = 27;
inline constexpr int SIGVTALRM = 28;
inline constexpr int SIGPROF = 29;
inline constexpr int SIGXCPU = 30;
inline constexpr int SIGXFSZ = 31;
inline constexpr int SIGRTMIN = 32;
inline constexpr int SIGRTMAX = 128;

// The methods take signal numbers from 1 to SIGRTMAX.
struct signal_set {
    static constexpr int word_count = SIGRTMAX / 32;

    u32 words[word_count] = {};

    template <typename... Signals>
    static constexpr signal_set of(Signals... signals)
    {
        signal_set set;
        (set.add(signals), ...);
        return set;
    }

    constexpr bool has(int signal) const { return words[word_of(signal)] & bit_of(signal); }
    constexpr void add(int signal) { words[word_of(signal)] |= bit_of(signal); }
    constexpr void remove(int signal) { words[word_of(signal)] &= ~bit_of(signal); }
    constexpr bool empty() const { return (words[0] | words[1] | words[2] | words[3]) == 0; }
    constexpr bool operator==(const signal_set&) const = default;

    constexpr signal_set operator~() const { return {{~words[0], ~words[1], ~words[2], ~words[3]}}; }
    constexpr signal_set operator&(const signal_set& other) const { return ~(~*this | ~other); }
    constexpr signal_set without(const signal_set& other) const { return *this & ~other; }

    constexpr signal_set operator|(signal_set other) const
    {
        for (int i = 0; i < word_count; i++)
            other.words[i] |= words[i];
        return other;
    }

private:
    static constexpr unsigned word_of(int signal) { return (signal - 1u) / 32; }
    static constexpr u32 bit_of(int signal) { return 1u << (signal - 1u) % 32; }
};

// How the mask calls change the blocked set.
inline constexpr int SIG_BLOCK = 1;
inline constexpr int SIG_UNBLOCK = 2;
inline constexpr int SIG_SETMASK = 3;

// A handler is one of these two, or the address of a routine of the program.
inline constexpr uintptr_t SIG_DFL = 0;
inline constexpr uintptr_t SIG_IGN = 1;

inline constexpr u32 SA_NOCLDSTOP = 0x00000001;
inline constexpr u32 SA_SIGINFO = 0x00000008;
inline constexpr u32 SA_RESTORER = 0x04000000;
inline constexpr u32 SA_ONSTACK = 0x08000000;
inline constexpr u32 SA_RESTART = 0x10000000;
inline constexpr u32 SA_NODEFER = 0x40000000;
inline constexpr u32 SA_RESETHAND = 0x80000000;

struct signal_action {
    u32 sa_flags = 0;
    uintptr_t sa_handler = SIG_DFL;
    signal_set sa_mask = {};
    uintptr_t sa_restorer = 0;
    u32 sa_reserved = 0;
};
static_assert(sizeof(signal_action) == 32);

// `si_code`. A program that queues a signal must give a negative one.
inline constexpr int SI_USER = 0;
inline constexpr int SI_KERNEL = 0x80;
inline constexpr int SI_QUEUE = -1;
inline constexpr int SEGV_MAPERR = 1; // nothing is mapped there
inline constexpr int SEGV_ACCERR = 2; // the mapping forbids the access
inline constexpr int CLD_EXITED = 1;
inline constexpr int CLD_KILLED = 2;
inline constexpr int CLD_DUMPED = 3;
inline constexpr int CLD_STOPPED = 5;
// The band that SIGIO reports.
inline constexpr int POLL_IN = 1;
inline constexpr int POLL_OUT = 2;
inline constexpr int POLL_MSG = 3;
inline constexpr int POLL_ERR = 4;
inline constexpr int POLL_PRI = 5;
inline constexpr int POLL_HUP = 6;

// Which fields after `si_errno` have a meaning depends on the code; the others are zero.
struct signal_info {
    int si_signo = 0;
    int si_code = 0;
    int si_errno = 0;
    union {
        pid_t si_pid = 0;
        uintptr_t si_addr; // faults
        int si_band;       // input and output
    };
    union {
        uid_t si_uid = 0;
        int si_fd;
    };
    union {
        clock_t si_utime = 0;
        int si_value; // queued signals
    };
    int si_status = 0;
    clock_t si_stime = 0;
    u32 si_reserved[24] = {};
};
static_assert(sizeof(signal_info) == 128 && offsetof(signal_info, si_utime) == 20);
static_assert(offsetof(signal_info, si_stime) == 28);

inline constexpr u32 SS_ONSTACK = 1;
inline constexpr u32 SS_DISABLE = 2;
inline constexpr size_t MINSIGSTKSZ = 2048;

// The alternate stack for handlers.
struct signal_stack {
    uintptr_t ss_sp;
    size_t ss_size;
    u32 ss_flags;
};
