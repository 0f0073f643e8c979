// The core's own calls as a program sees them: identities, sleeping, alarms, scheduling, the log, and the
// numbers that no service stands behind.
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

// In the kernel's half of the address space: no call may read or write it for a program.
constexpr unsigned long kernel_address = 0x90000000;

long microseconds_since(const timeval& start)
{
    timeval now;
    gettimeofday(&now, nullptr);
    return (now.tv_sec - start.tv_sec) * 1000000L + (now.tv_usec - start.tv_usec);
}

void identities()
{
    CHECK_EQ(getpid(), 1);
    CHECK_EQ(getppid(), 0);
    CHECK_EQ(getuid(), 0u);
    CHECK_EQ(geteuid(), 0u);
    CHECK_EQ(getgid(), 0u);
    CHECK_EQ(getegid(), 0u);
}

void sleeping()
{
    // One nanosecond rounds up to a tick, and one more is added for the tick under way.
    timespec asked = {0, 1};
    timeval start;
    gettimeofday(&start, nullptr);
    CHECK_EQ(nanosleep(&asked, nullptr), 0);
    long slept = microseconds_since(start);
    CHECK_GE(slept, 10000);
    CHECK_LT(slept, 30000);

    timespec too_many = {0, 1000000000};
    CHECK_EQ(nanosleep(&too_many, nullptr), -1);
    CHECK_EQ(errno, EINVAL);
    timespec negative = {-1, 0};
    CHECK_EQ(nanosleep(&negative, nullptr), -1);
    CHECK_EQ(errno, EINVAL);
    CHECK_EQ(nanosleep(reinterpret_cast<const timespec*>(kernel_address), nullptr), -1);
    CHECK_EQ(errno, EFAULT);

    // A real-time task that asks for 2 ms or less spins instead.
    sched_param realtime = {1};
    CHECK_EQ(sched_setscheduler(0, SCHED_FIFO, &realtime), 0);
    timespec short_wait = {0, 1000000};
    gettimeofday(&start, nullptr);
    CHECK_EQ(nanosleep(&short_wait, nullptr), 0);
    slept = microseconds_since(start);
    CHECK_GE(slept, 900);
    CHECK_LT(slept, 5000);
    sched_param plain = {0};
    CHECK_EQ(sched_setscheduler(0, SCHED_OTHER, &plain), 0);
}

void alarms()
{
    CHECK_EQ(alarm(5), 0u);
    // Less than five seconds are left, and a part of a second counts as one.
    CHECK_EQ(alarm(0), 5u);
    CHECK_EQ(alarm(0), 0u);
}

void scheduling()
{
    CHECK_EQ(sched_yield(), 0);
    CHECK_EQ(sched_getscheduler(0), SCHED_OTHER);
    CHECK_EQ(sched_get_priority_max(SCHED_FIFO), 99);
    CHECK_EQ(sched_get_priority_min(SCHED_RR), 1);
    timespec interval = {};
    CHECK_EQ(sched_rr_get_interval(0, &interval), 0);
    CHECK_EQ(interval.tv_nsec, 150000);
    sched_param bad = {-1000};
    CHECK_EQ(sched_setscheduler(0, SCHED_RR, &bad), -1);
    CHECK_EQ(errno, EINVAL);
    CHECK_EQ(nice(5), 0);
    CHECK_EQ(nice(-5), 0);
}

void the_log()
{
    static char text[200];
    int got = syslog(SYSLOG_READ_ALL, text, sizeof text - 1);
    CHECK_GT(got, 0);
    CHECK_EQ(syslog(-1, text, 10), -1);
    CHECK_EQ(errno, EINVAL);
    CHECK_EQ(syslog(SYSLOG_READ_ALL, reinterpret_cast<char*>(kernel_address), 10), -1);
    CHECK_EQ(errno, EFAULT);
}

// Whatever the arguments, these answer that the call is not implemented, and change nothing.
void services_not_here()
{
    const u32 unserved[] = {4017, 4029, 4031, 4032, 4035, 4044, 4048, 4053, 4056,
                            4058, 4082, 4098, 4112, 4123, 4137, 4150, 4208, 4209};
    for (u32 number : unserved) {
        CHECK_EQ(kernel_call(static_cast<call_number>(number), 1, 2, 3, 4, 5, 6), -ENOSYS);
        CHECK_EQ(kernel_call(static_cast<call_number>(number), -1, kernel_address, -1, -1), -ENOSYS);
    }
    const call_number not_configured[] = {call_number::acct,   call_number::ioperm,    call_number::iopl,
                                          call_number::vm86,   call_number::quotactl,  call_number::cachectl,
                                          call_number::sysctl, call_number::nfsservctl};
    for (call_number number : not_configured)
        CHECK_EQ(kernel_call(number, 0, 0, 0), -ENOSYS);

    // Each IPC operation, once the demultiplexer has read what it unpacks.
    static u32 packed[2] = {};
    const ipc_call operations[] = {ipc_call::semop,  ipc_call::semget, ipc_call::semctl, ipc_call::msgsnd,
                                   ipc_call::msgrcv, ipc_call::msgget, ipc_call::msgctl, ipc_call::shmat,
                                   ipc_call::shmdt,  ipc_call::shmget, ipc_call::shmctl};
    for (ipc_call operation : operations)
        CHECK_EQ(kernel_call(call_number::ipc, static_cast<long>(operation), 0, 0, 0,
                             reinterpret_cast<long>(packed)),
                 -ENOSYS);
    CHECK_EQ(kernel_call(call_number::ipc, static_cast<long>(ipc_call::semctl), 0, 0, 0, 0), -EINVAL);
    CHECK_EQ(kernel_call(call_number::ipc, static_cast<long>(ipc_call::msgrcv), 0, 0, 0, kernel_address),
             -EFAULT);
    constexpr long no_such_ipc_call = 99;
    CHECK_EQ(kernel_call(call_number::ipc, no_such_ipc_call, 0, 0, 0, reinterpret_cast<long>(packed)),
             -EINVAL);
}

} // namespace

int main(int, char**, char**)
{
    identities();
    sleeping();
    alarms();
    scheduling();
    the_log();
    services_not_here();
    checks_done();
    for (;;)
        pause();
}
