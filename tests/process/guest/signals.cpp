// Sending, queueing, blocking and delivering signals, and the calls that wait for them.
#include <kavro/abi/socket.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

namespace {

// Handlers fill this shared state and the tests read it back after sending themselves a signal. It
// is volatile because the change comes from a handler, out of sight of the compiler. A test that
// checks an exact count sets it to 0 first or goes on from the last value it checked.
volatile int deliveries;

void bump(volatile int& counter)
{
    counter = counter + 1;
}
volatile int last_signal;
signal_set mask_in_handler;
signal_info last_info;
int queued_values[8];
volatile int queued_count;

// Passing no new set makes sigprocmask only report, so this saves the mask in force while the
// handler itself is running.
void count_delivery(int signal)
{
    bump(deliveries);
    last_signal = signal;
    sigprocmask(SIG_BLOCK, nullptr, &mask_in_handler);
}

// Copies the whole record, since the pointer is only good while the handler runs. Values after the
// eighth are not stored, though their deliveries still count. Other tests' signals move
// queued_count too, so a test that reads the values must reset it first.
void keep_info(int signal, signal_info* info, void*)
{
    bump(deliveries);
    last_signal = signal;
    last_info = *info;
    if (queued_count < 8)
        queued_values[queued_count] = info->si_value, bump(queued_count);
}

// The action's mask stays empty, so while the handler runs the kernel adds just the signal itself
// to the blocked ones, and not even that with SA_NODEFER.
void install(int signal, void (*handler)(int), u32 flags)
{
    signal_action action{.sa_flags = flags, .sa_handler = reinterpret_cast<uintptr_t>(handler)};
    CHECK_EQ(sigaction(signal, &action, nullptr), 0);
}

void install_info(int signal, u32 flags)
{
    signal_action action{.sa_flags = SA_SIGINFO | flags,
                         .sa_handler = reinterpret_cast<uintptr_t>(keep_info)};
    CHECK_EQ(sigaction(signal, &action, nullptr), 0);
}

void block(const signal_set& set)
{
    CHECK_EQ(sigprocmask(SIG_BLOCK, &set, nullptr), 0);
}

void unblock(const signal_set& set)
{
    CHECK_EQ(sigprocmask(SIG_UNBLOCK, &set, nullptr), 0);
}

// Runs `body` in a child and returns its wait status.
template <typename Body>
int in_child(Body body)
{
    pid_t child = fork();
    if (child == 0) {
        body();
        // A body that returns counts as exit status 0; a body with a verdict of its own calls
        // _exit before getting here.
        _exit(0);
    }
    int status = -1;
    // WUNTRACED also reports a child that has stopped, where a plain wait would hang. Such a child
    // is then killed and reaped, but the caller still gets the stop status, so its checks on an
    // exit or a death fail.
    waitpid(child, &status, WUNTRACED);
    if (WIFSTOPPED(status)) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return status;
}

void numbers_outside_the_range_are_refused()
{
    signal_info info{};
    // With a code that sigqueueinfo accepts, a refusal can only be due to the signal number.
    info.si_code = SI_QUEUE;
    struct number_case {
        int signal;
        long kill_result;
    };
    // Signal 0 sends nothing and only checks that the target exists, so kill gives 0 for it.
    constexpr number_case cases[] = {{-1, -EINVAL}, {-200, -EINVAL}, {SIGRTMAX + 1, -EINVAL}, {0, 0}};
    for (const number_case& each : cases) {
        CHECK_EQ(kernel_call(call_number::kill, getpid(), each.signal), each.kill_result);
        if (each.signal != 0)
            CHECK_EQ(kernel_call(call_number::rt_sigqueueinfo, getpid(), each.signal,
                                 reinterpret_cast<long>(&info)),
                     -EINVAL);
    }
    // The most negative pid names no process group, and no wait finds a child in one.
    constexpr long most_negative_pid = -0x7fffffffl - 1;
    // In 32 bits, -2147483648 has no positive counterpart, so the usual step of negating the pid
    // to get the group number does not work here.
    CHECK_EQ(kernel_call(call_number::kill, most_negative_pid, 0), -ESRCH);
    CHECK_EQ(kernel_call(call_number::wait4, most_negative_pid, 0, WNOHANG, 0), -ECHILD);
    signal_action action{};
    // The action of SIGKILL cannot be changed, and 0 is not a signal that could have one.
    CHECK_EQ(sigaction(SIGKILL, &action, nullptr), -1);
    CHECK_EQ(errno, EINVAL);
    CHECK_EQ(sigaction(0, &action, nullptr), -1);
}

// Wait could not tell a death by the last two from an exit or a stop, so no call that would later send one
// takes it: not kill or sigqueue, and not a parent's death, a clone's exit or a file's owner either. A
// program may still name them in its handlers, masks and waits.
void the_last_two_signals_are_not_sent()
{
    constexpr int unreportable[] = {SIGRTMAX - 1, SIGRTMAX};
    int any_file = open("/", O_RDONLY);
    CHECK_GE(any_file, 0);
    for (int signal : unreportable) {
        NOTE("signal", signal);
        // With the default action, a signal that got through would kill the child. Status 3 thus
        // means every call refused it, 4 that some call did not, and a death by signal that it
        // arrived; the short sleep leaves time for that.
        int status = in_child([signal] {
            ::signal(signal, SIG_DFL);
            signal_info info{};
            info.si_code = SI_QUEUE;
            bool refused = kernel_call(call_number::kill, getpid(), signal) == -EINVAL &&
                           kernel_call(call_number::kill, 0, signal) == -EINVAL &&
                           kernel_call(call_number::rt_sigqueueinfo, getpid(), signal,
                                       reinterpret_cast<long>(&info)) == -EINVAL;
            sleep_ms(10);
            _exit(refused ? 3 : 4);
        });
        CHECK(WIFEXITED(status));
        CHECK_EQ(WEXITSTATUS(status), 3);

        CHECK_EQ(kernel_call(call_number::prctl, PR_SET_PDEATHSIG, signal), -EINVAL);
        // Starting from -1 shows that the call really wrote the 0, which stands for no signal set.
        int death_signal = -1;
        CHECK_EQ(prctl(PR_GET_PDEATHSIG, reinterpret_cast<unsigned long>(&death_signal), 0, 0, 0), 0);
        CHECK_EQ(death_signal, 0);
        // The low byte of the clone flags is the signal sent to the parent at the child's exit.
        // With no other flags this acts like a fork, so if it were accepted the child must leave
        // at once, and the parent needs WCLONE to reap a child whose exit signal is not SIGCHLD.
        long child = kernel_call(call_number::clone, signal, 0);
        if (child == 0)
            _exit(0);
        CHECK_EQ(child, -EINVAL);
        if (child > 0)
            wait4(static_cast<pid_t>(child), nullptr, WCLONE, nullptr);
        CHECK_EQ(kernel_call(call_number::fcntl, any_file, F_SETSIG, signal), -EINVAL);
        CHECK_EQ(fcntl(any_file, F_GETSIG, 0), 0);

        install(signal, count_delivery, 0);
        ::signal(signal, SIG_DFL);
        signal_set just_it = signal_set::of(signal);
        block(just_it);
        signal_set now;
        sigprocmask(SIG_BLOCK, nullptr, &now);
        CHECK(now.has(signal));
        timespec no_wait{0, 0};
        // A zero timeout makes this a poll: EAGAIN says that the set was accepted and nothing was
        // pending, where a refused set would give another error.
        CHECK_EQ(kernel_call(call_number::rt_sigtimedwait, reinterpret_cast<long>(&just_it), 0,
                             reinterpret_cast<long>(&no_wait), sizeof just_it),
                 -EAGAIN);
        unblock(just_it);
    }
    close(any_file);
}

void a_handler_runs_with_its_signal_blocked()
{
    install(SIGUSR1, count_delivery, 0);
    deliveries = 0;
    // A signal that a single-threaded process sends itself, unblocked, is delivered before kill
    // returns, so the count can be checked on the next line without waiting.
    CHECK_EQ(kill(getpid(), SIGUSR1), 0);
    CHECK_EQ(deliveries, 1);
    CHECK(mask_in_handler.has(SIGUSR1));
    signal_set now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    CHECK(!now.has(SIGUSR1));

    // SA_NODEFER leaves the signal unblocked in its handler, and SA_RESETHAND puts the default
    // action back on delivery. The count goes on from 1 to 2.
    install(SIGUSR1, count_delivery, SA_NODEFER | SA_RESETHAND);
    CHECK_EQ(kill(getpid(), SIGUSR1), 0);
    CHECK_EQ(deliveries, 2);
    CHECK(!mask_in_handler.has(SIGUSR1));
    signal_action after;
    CHECK_EQ(sigaction(SIGUSR1, nullptr, &after), 0);
    CHECK_EQ(after.sa_handler, SIG_DFL);

    // Without an alternate stack, SA_ONSTACK leaves the handler on the ordinary one.
    install(SIGUSR2, count_delivery, SA_ONSTACK);
    CHECK_EQ(kill(getpid(), SIGUSR2), 0);
    CHECK_EQ(deliveries, 3);
    CHECK_EQ(last_signal, SIGUSR2);
}

alignas(8) char alternate[8192];
volatile uintptr_t handler_frame;
volatile int nested_change;

// The address of a local tells which stack the handler is on. The stack may not be replaced while
// a handler runs on it, so the attempt made here should leave EPERM in nested_change.
void note_stack(int)
{
    int local;
    handler_frame = reinterpret_cast<uintptr_t>(&local);
    signal_stack again{reinterpret_cast<uintptr_t>(alternate), sizeof alternate, 0};
    nested_change = sigaltstack(&again, nullptr) < 0 ? errno : 0;
}

void handlers_may_run_on_an_alternate_stack()
{
    struct stack_case {
        size_t size;
        u32 flags;
        int error;
    };
    // Each case has one thing wrong: a size one byte under the minimum, then bad flags with a size
    // that is large enough.
    constexpr stack_case refused[] = {{MINSIGSTKSZ - 1, 0, ENOMEM}, {sizeof alternate, 3, EINVAL}};
    for (const stack_case& each : refused) {
        signal_stack wanted{reinterpret_cast<uintptr_t>(alternate), each.size, each.flags};
        CHECK_EQ(sigaltstack(&wanted, nullptr), -1);
        CHECK_EQ(errno, each.error);
    }
    signal_stack wanted{reinterpret_cast<uintptr_t>(alternate), sizeof alternate, 0};
    CHECK_EQ(sigaltstack(&wanted, nullptr), 0);
    install(SIGUSR2, note_stack, SA_ONSTACK);
    CHECK_EQ(kill(getpid(), SIGUSR2), 0);
    CHECK_GE(handler_frame, reinterpret_cast<uintptr_t>(alternate));
    CHECK_LT(handler_frame, reinterpret_cast<uintptr_t>(alternate) + sizeof alternate);
    CHECK_EQ(nested_change, EPERM);

    signal_stack now{};
    CHECK_EQ(sigaltstack(nullptr, &now), 0);
    // Outside the handler the flags are 0: the stack is set up but not in use.
    CHECK_EQ(now.ss_flags, 0u);
    CHECK_EQ(now.ss_size, sizeof alternate);
    signal_stack off{0, 0, SS_DISABLE};
    CHECK_EQ(sigaltstack(&off, nullptr), 0);
    CHECK_EQ(sigaltstack(nullptr, &now), 0);
    CHECK_EQ(now.ss_flags, SS_DISABLE);
}

void the_record_tells_the_sender_and_nothing_else()
{
    install_info(SIGUSR2, 0);
    // The fill makes sure that whatever is read below came with this delivery, not from an earlier
    // record or from zeroed static storage.
    memset(reinterpret_cast<char*>(&last_info), 0xa5, sizeof last_info);
    CHECK_EQ(kill(getpid(), SIGUSR2), 0);
    CHECK_EQ(last_info.si_signo, SIGUSR2);
    CHECK_EQ(last_info.si_code, SI_USER);
    CHECK_EQ(last_info.si_pid, getpid());
    int nonzero = 0;
    for (u32 word : last_info.si_reserved)
        nonzero += word != 0;
    CHECK_EQ(nonzero, 0);
    CHECK_EQ(last_info.si_errno, 0);

    // Sent by the kernel: a timer's signal, and a child's end, whose record has its pid and nothing of
    // a status or a user.
    install_info(SIGALRM, 0);
    memset(reinterpret_cast<char*>(&last_info), 0xa5, sizeof last_info);
    // Fires once after 10000 microseconds; the zero interval keeps it from repeating.
    itimerval soon{{0, 0}, {0, 10000}};
    CHECK_EQ(setitimer(ITIMER_REAL, &soon, nullptr), 0);
    // The fill byte cannot look like this signal number, so the loop ends only once the handler
    // has copied the record.
    while (last_info.si_signo != SIGALRM)
        sleep_ms(5);
    CHECK_EQ(last_info.si_code, SI_KERNEL);
    CHECK_EQ(last_info.si_pid, 0);
    nonzero = 0;
    for (u32 word : last_info.si_reserved)
        nonzero += word != 0;
    CHECK_EQ(nonzero, 0);

    install_info(SIGCHLD, 0);
    memset(reinterpret_cast<char*>(&last_info), 0xa5, sizeof last_info);
    pid_t child = fork();
    // The exit status is not 0, so that a zero si_status below means something.
    if (child == 0)
        _exit(3);
    while (last_info.si_signo != SIGCHLD)
        sleep_ms(5);
    CHECK_EQ(last_info.si_code, CLD_EXITED);
    CHECK_EQ(last_info.si_pid, child);
    CHECK_EQ(last_info.si_uid, 0u);
    CHECK_EQ(last_info.si_status, 0);
    nonzero = 0;
    for (u32 word : last_info.si_reserved)
        nonzero += word != 0;
    CHECK_EQ(nonzero, 0);
    // Delivery of SIGCHLD does not reap the child; it stays a zombie until this wait.
    CHECK_EQ(waitpid(child, nullptr, 0), child);
    signal(SIGCHLD, SIG_DFL);
}

void classic_signals_merge_and_realtime_ones_queue()
{
    constexpr int realtime = SIGRTMIN + 8;
    signal_set both = signal_set::of(SIGUSR1, realtime);
    install(SIGUSR1, count_delivery, 0);
    install_info(realtime, 0);
    // Both must be blocked before the first send, or each signal would be delivered at once and
    // nothing would merge or queue.
    block(both);
    deliveries = 0;
    queued_count = 0;
    CHECK_EQ(kill(getpid(), SIGUSR1), 0);
    CHECK_EQ(kill(getpid(), SIGUSR1), 0);
    for (int value = 10; value < 13; value++) {
        signal_info info{};
        info.si_code = SI_QUEUE;
        info.si_value = value;
        CHECK_EQ(sigqueueinfo(getpid(), realtime, &info), 0);
    }
    signal_set pending;
    CHECK_EQ(sigpending(&pending), 0);
    CHECK(pending.has(SIGUSR1) && pending.has(realtime));
    unblock(both);
    // Five sends give four deliveries: the two SIGUSR1 merge into one, and the three real-time
    // ones each arrive, with 10, 11 and 12 in the order sent.
    CHECK_EQ(deliveries, 4);
    CHECK_EQ(queued_count, 3);
    for (int i = 0; i < 3; i++)
        CHECK_EQ(queued_values[i], 10 + i);

    signal_info bad{};
    // A program may not pass off a queued signal as a plain kill, even one to itself.
    bad.si_code = SI_USER;
    CHECK_EQ(sigqueueinfo(getpid(), realtime, &bad), -1);
    CHECK_EQ(errno, EPERM);
}

void sigtimedwait_waits_for_what_it_names()
{
    signal_set children = signal_set::of(SIGCHLD);
    signal(SIGCHLD, SIG_DFL);
    block(children);

    timespec none{0, 0};
    CHECK_EQ(sigtimedwait(&children, nullptr, &none), -1);
    CHECK_EQ(errno, EAGAIN);
    struct timeout_case {
        long seconds, nanoseconds;
    };
    // Nanoseconds must lie between 0 and 999999999, so the second case is one too many.
    constexpr timeout_case invalid[] = {{0, -1}, {0, 1000000000}, {-1, 0}};
    for (const timeout_case& each : invalid) {
        timespec limit{each.seconds, each.nanoseconds};
        CHECK_EQ(sigtimedwait(&children, nullptr, &limit), -1);
        CHECK_EQ(errno, EINVAL);
    }

    // A blocked SIGCHLD whose default is to be ignored must still end the wait.
    pid_t child = fork();
    if (child == 0) {
        // The delay lets the parent fall asleep in its wait first, so that the signal has to wake
        // it. The limit of five seconds turns a missed wake-up into a failed check and not a hang.
        sleep_ms(50);
        _exit(0);
    }
    timespec limit{5, 0};
    signal_info info{};
    CHECK_EQ(sigtimedwait(&children, &info, &limit), SIGCHLD);
    CHECK_EQ(info.si_pid, child);
    CHECK_EQ(info.si_code, CLD_EXITED);
    CHECK_EQ(waitpid(child, nullptr, 0), child);
    unblock(children);
}

// A read that a signal interrupts runs again with SA_RESTART and fails with EINTR without it.
void interrupted_calls_restart_or_fail()
{
    constexpr bool both_ways[] = {true, false};
    for (bool restart : both_ways) {
        int ends[2];
        CHECK_EQ(pipe(ends), 0);
        install(SIGALRM, count_delivery, restart ? SA_RESTART : 0);
        pid_t writer = fork();
        if (writer == 0) {
            sleep_ms(150);
            write(ends[1], "r", 1);
            _exit(0);
        }
        // The alarm comes at 50 ms and the writer's byte at 150 ms, so the read is asleep when the
        // signal arrives. With SA_RESTART it sleeps again and gets the byte; without, it returns
        // at the alarm.
        itimerval soon{{0, 0}, {0, 50000}};
        CHECK_EQ(setitimer(ITIMER_REAL, &soon, nullptr), 0);
        deliveries = 0;
        char byte = 0;
        ssize_t got = read(ends[0], &byte, 1);
        CHECK_EQ(deliveries, 1);
        if (restart) {
            CHECK_EQ(got, 1);
            CHECK_EQ(byte, 'r');
        } else {
            CHECK_EQ(got, -1);
            CHECK_EQ(errno, EINTR);
        }
        waitpid(writer, nullptr, 0);
        close(ends[0]);
        close(ends[1]);
    }
}

// Readers of a datagram socket and of the clock sleep so that one wake-up goes to one of them; a signal
// must still reach each.
void signals_wake_sleepers_that_wait_alone()
{
    int pair[2];
    CHECK_EQ(kernel_call(call_number::socketpair, AF_UNIX, SOCK_DGRAM, 0, reinterpret_cast<long>(pair)), 0);
    int clock = open("/dev/rtc", O_RDONLY);
    const int sleepers[] = {pair[0], clock};
    for (int fd : sleepers) {
        if (fd < 0)
            continue;
        pid_t reader = fork();
        if (reader == 0) {
            u32 word;
            read(fd, &word, sizeof word);
            _exit(0);
        }
        sleep_ms(50);
        CHECK_EQ(kill(reader, SIGKILL), 0);
        sleep_ms(50);
        int status = 0;
        // WNOHANG gives 0 for a reader that is still asleep, which fails the check where a
        // blocking wait would hang.
        CHECK_EQ(waitpid(reader, &status, WNOHANG), reader);
        CHECK(WIFSIGNALED(status));
    }
    close(pair[0]);
    close(pair[1]);
    close(clock);
}

void continuing_cancels_every_pending_stop()
{
    int ready[2], go[2];
    CHECK_EQ(pipe(ready), 0);
    CHECK_EQ(pipe(go), 0);
    pid_t child = fork();
    if (child == 0) {
        // A group of its own, with a parent outside it in the session: stops are not ignored.
        setpgid(0, 0);
        signal_set stops = signal_set::of(SIGTSTP, SIGTTOU);
        // Blocked, the stops stay pending. The first pipe tells the parent that the mask is in
        // place, and the second holds the child back until SIGCONT has been sent; without either,
        // a stop could take effect too early.
        sigprocmask(SIG_BLOCK, &stops, nullptr);
        write(ready[1], "r", 1);
        char byte;
        read(go[0], &byte, 1);
        sigprocmask(SIG_UNBLOCK, &stops, nullptr);
        _exit(0);
    }
    char byte;
    CHECK_EQ(read(ready[0], &byte, 1), 1);
    CHECK_EQ(kill(child, SIGTSTP), 0);
    CHECK_EQ(kill(child, SIGTTOU), 0);
    // SIGCONT drops pending stop signals as it is sent, even if the target is not stopped. If one
    // of the two survived, unblocking would stop the child and the wait below would report that.
    CHECK_EQ(kill(child, SIGCONT), 0);
    CHECK_EQ(write(go[1], "g", 1), 1);
    int status = -1;
    CHECK_EQ(waitpid(child, &status, WUNTRACED), child);
    CHECK(WIFEXITED(status));
    if (WIFSTOPPED(status)) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    int all[] = {ready[0], ready[1], go[0], go[1]};
    for (int fd : all)
        close(fd);
}

void default_actions_do_what_they_say()
{
    // Urgent data is ignored by default, also when it waited while blocked.
    int status = in_child([] {
        signal_set urgent = signal_set::of(SIGURG);
        sigprocmask(SIG_BLOCK, &urgent, nullptr);
        kill(getpid(), SIGURG);
        sigprocmask(SIG_UNBLOCK, &urgent, nullptr);
    });
    CHECK(WIFEXITED(status));
    CHECK_EQ(WEXITSTATUS(status), 0);

    struct default_case {
        int signal;
        bool dies;
    };
    // The last entry is the highest number that can still be sent, next to the two that are
    // refused.
    constexpr default_case cases[] = {{SIGTERM, true},       {SIGUSR1, true},     {SIGWINCH, false},
                                      {SIGCHLD, false},      {SIGURG, false},     {SIGCONT, false},
                                      {SIGRTMIN + 18, true}, {SIGRTMAX - 2, true}};
    for (const default_case& each : cases) {
        int signal = each.signal;
        status = in_child([signal] {
            ::signal(signal, SIG_DFL);
            kill(getpid(), signal);
            sleep_ms(10);
        });
        CHECK_EQ(WIFSIGNALED(status), each.dies);
        if (each.dies)
            CHECK_EQ(WTERMSIG(status), signal);
    }

    // A pending signal goes, record and all, when the handler becomes "ignore": many rounds of it do not
    // use up the system's records, and a queued signal still finds one.
    constexpr int realtime = SIGRTMIN + 9;
    signal_set user = signal_set::of(SIGUSR1, realtime);
    block(user);
    int still_pending = 0;
    // Each round leaves one blocked SIGUSR1 pending and then discards it by ignoring the signal.
    // If its record were kept, 1500 of them would pile up.
    for (int round = 0; round < 1500; round++) {
        signal(SIGUSR1, SIG_DFL);
        kill(getpid(), SIGUSR1);
        signal(SIGUSR1, SIG_IGN);
        signal_set pending;
        sigpending(&pending);
        still_pending += pending.has(SIGUSR1);
    }
    CHECK_EQ(still_pending, 0);
    signal_info info{};
    info.si_code = SI_QUEUE;
    CHECK_EQ(sigqueueinfo(getpid(), realtime, &info), 0);
    // This must come before the unblocking: the default action of a real-time signal is to end the
    // process, and one is still pending.
    signal(realtime, SIG_IGN);
    unblock(user);
}

} // namespace

// The tests run in one process and leave handlers behind, so each sets up the actions and masks it
// depends on.
int main(int, char**, char**)
{
    numbers_outside_the_range_are_refused();
    the_last_two_signals_are_not_sent();
    a_handler_runs_with_its_signal_blocked();
    handlers_may_run_on_an_alternate_stack();
    the_record_tells_the_sender_and_nothing_else();
    classic_signals_merge_and_realtime_ones_queue();
    sigtimedwait_waits_for_what_it_names();
    interrupted_calls_restart_or_fail();
    signals_wake_sleepers_that_wait_alone();
    continuing_cancels_every_pending_stop();
    default_actions_do_what_they_say();
    checks_done();
    return 0;
}
