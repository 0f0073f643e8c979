// The calls that are more than a stub: those with another calling form, and the few built from others.
#include "calls.h"

#include <kavro/abi/termios.h>

// Builds calls on kernel_call and on simpler calls. Most results of kernel_call pass through one
// helper that turns the kernel's negative error number into -1 and errno; brk judges the returned
// address itself. The functions made from other calls, such as tcdrain and pause, leave errno to
// those calls. The heap's end is kept between calls, so sbrk depends on brk having recorded it.
int errno;
char** environ;

namespace {

// Goes with the signal sets handed to the kernel, to tell it how many bytes a mask takes.
constexpr long set_size = sizeof(signal_set);

// Only -max_call_error to -1 counts as failure, so a high address that looks negative as a long
// passes unchanged. A result of -4 sets errno to 4 and returns -1; success leaves errno alone.
long answer(long result)
{
    if (result < 0 && result >= -max_call_error) {
        errno = static_cast<int>(-result);
        return -1;
    }
    return result;
}

// Zero until the first brk, which sbrk takes as "not asked yet".
uintptr_t program_break;

} // namespace

extern "C" {

char* getenv(const char* name)
{
    size_t length = 0;
    while (name[length] && name[length] != '=')
        length++;
    // An entry's name ends at its first '=', so a name that contains one cannot match.
    if (name[length] == '=')
        return nullptr;
    for (char** entry = environ; entry && *entry; entry++) {
        const char* text = *entry;
        size_t i = 0;
        while (i < length && text[i] == name[i])
            i++;
        // The '=' must follow at once, or PATH would match "PATHS=x". The result points into the
        // entry itself, not to a copy.
        if (i == length && text[i] == '=')
            return const_cast<char*>(text + length + 1);
    }
    return nullptr;
}

int execv(const char* path, char* const argv[])
{
    return execve(path, argv, environ);
}

pid_t wait(int* status)
{
    return wait4(-1, status, 0, nullptr);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset)
{
    // The offset goes in as a low and a high word, and the high one only carries the sign. The 0
    // before the pair is padding that puts it at an even argument position.
    long high = offset < 0 ? -1 : 0;
    return answer(kernel_call(call_number::pread, fd, reinterpret_cast<long>(buffer),
                              static_cast<long>(count), 0, offset, high));
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset)
{
    long high = offset < 0 ? -1 : 0;
    return answer(kernel_call(call_number::pwrite, fd, reinterpret_cast<long>(buffer),
                              static_cast<long>(count), 0, offset, high));
}

int tcdrain(int fd)
{
    termios settings;
    if (ioctl(fd, TCGETS, reinterpret_cast<long>(&settings)) < 0)
        return -1;
    // TCSETSW waits for pending output before it applies settings; giving back those just read
    // leaves only the wait.
    return ioctl(fd, TCSETSW, reinterpret_cast<long>(&settings));
}

int raise(int signal)
{
    return kill(getpid(), signal);
}

int sigaction(int signal, const signal_action* action, signal_action* old)
{
    return static_cast<int>(
        answer(kernel_call(call_number::rt_sigaction, signal, reinterpret_cast<long>(action),
                           reinterpret_cast<long>(old), set_size)));
}

uintptr_t signal(int number, uintptr_t handler, u32 flags)
{
    signal_action action{.sa_flags = flags, .sa_handler = handler};
    signal_action old;
    if (sigaction(number, &action, &old) < 0)
        return static_cast<uintptr_t>(-1);
    return old.sa_handler;
}

int sigprocmask(int how, const signal_set* set, signal_set* old)
{
    return static_cast<int>(answer(kernel_call(call_number::rt_sigprocmask, how, reinterpret_cast<long>(set),
                                               reinterpret_cast<long>(old), set_size)));
}

int sigpending(signal_set* set)
{
    return static_cast<int>(
        answer(kernel_call(call_number::rt_sigpending, reinterpret_cast<long>(set), set_size)));
}

int sigsuspend(const signal_set* mask)
{
    return static_cast<int>(
        answer(kernel_call(call_number::rt_sigsuspend, reinterpret_cast<long>(mask), set_size)));
}

int sigtimedwait(const signal_set* set, signal_info* info, const timespec* timeout)
{
    return static_cast<int>(
        answer(kernel_call(call_number::rt_sigtimedwait, reinterpret_cast<long>(set),
                           reinterpret_cast<long>(info), reinterpret_cast<long>(timeout), set_size)));
}

int sigqueueinfo(pid_t pid, int signal, signal_info* info)
{
    return static_cast<int>(
        answer(kernel_call(call_number::rt_sigqueueinfo, pid, signal, reinterpret_cast<long>(info))));
}

int pause()
{
    signal_set blocked;
    // A null set changes nothing and only reads the current mask, so the wait below blocks the
    // same signals as before.
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    return sigsuspend(&blocked);
}

unsigned sleep(unsigned seconds)
{
    timespec wanted{static_cast<time_t>(seconds), 0};
    timespec left{};
    if (nanosleep(&wanted, &left) == 0)
        return 0;
    // A started second counts as whole: 2 s and 300 ns left gives 3.
    return static_cast<unsigned>(left.tv_sec + (left.tv_nsec > 0));
}

int read_small_file(const char* path, char* buffer, size_t size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    size_t used = 0;
    // One byte stays free for the ending zero: a size of 8 reads 7 at the most. Short reads are
    // continued.
    while (used + 1 < size) {
        ssize_t got = read(fd, buffer + used, size - 1 - used);
        if (got <= 0)
            break;
        used += got;
    }
    close(fd);
    buffer[used] = 0;
    return static_cast<int>(used);
}

// The kernel answers with the break it ended up with, which is the old one when it refused.
void* brk(void* end)
{
    // Whatever the kernel answers is stored, so the record stays right even after a refusal.
    program_break = static_cast<uintptr_t>(kernel_call(call_number::brk, reinterpret_cast<long>(end)));
    if (end && program_break != reinterpret_cast<uintptr_t>(end)) {
        errno = ENOMEM;
        return reinterpret_cast<void*>(-1);
    }
    return reinterpret_cast<void*>(program_break);
}

void* sbrk(ptrdiff_t increment)
{
    if (!program_break)
        brk(nullptr);
    // Saved first, because brk overwrites program_break. With the break at 0x10000, sbrk(0x1000)
    // returns 0x10000 and leaves 0x11000.
    uintptr_t old = program_break;
    if (increment && brk(reinterpret_cast<void*>(old + increment)) == reinterpret_cast<void*>(-1))
        return reinterpret_cast<void*>(-1);
    return reinterpret_cast<void*>(old);
}
}
