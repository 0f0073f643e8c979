// Creation, exit and wait: statuses, stops, clone sharing, orphans, and a storm of many address spaces.
#include <kavro/abi/ptrace.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/child.h>
#include <support/guest_calls.h>
#include <support/whole_file.h>

namespace {

// In the kernel's half of the address space: no call may write a status word there.
constexpr unsigned long kernel_address = 0x80001000;

pid_t child_exiting(int code)
{
    pid_t child = fork();
    if (child == 0)
        _exit(code);
    return child;
}

void statuses_reach_the_parent()
{
    struct exit_case {
        int code;
        int status;
    };
    constexpr exit_case cases[] = {{0, 0}, {3, 0x300}, {255, 0xff00}, {256 + 3, 0x300}};
    for (const exit_case& each : cases) {
        pid_t child = child_exiting(each.code);
        CHECK_GT(child, 0);
        int status = -1;
        CHECK_EQ(waitpid(child, &status, 0), child);
        CHECK_EQ(status, each.status);
    }

    pid_t victim = fork();
    if (victim == 0) {
        for (;;)
            pause();
    }
    CHECK_EQ(kill(victim, SIGKILL), 0);
    int status = 0;
    CHECK_EQ(waitpid(victim, &status, 0), victim);
    CHECK(WIFSIGNALED(status));
    CHECK_EQ(WTERMSIG(status), SIGKILL);
}

void waiting_without_children_or_ready_ones()
{
    int status;
    CHECK_EQ(waitpid(-1, &status, WNOHANG), -1);
    CHECK_EQ(errno, ECHILD);
    CHECK_EQ(kernel_call(call_number::wait4, -1, 0, 0x10, 0), -EINVAL);

    int ends[2];
    CHECK_EQ(pipe(ends), 0);
    pid_t child = child_held_by(ends, 9);
    CHECK_EQ(waitpid(-1, &status, WNOHANG), 0);
    CHECK_EQ(write(ends[1], "x", 1), 1);
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK_EQ(WEXITSTATUS(status), 9);
    close(ends[0]);
    close(ends[1]);

    // A status word that cannot be written leaves the child to be reaped again.
    child = child_exiting(4);
    sleep_ms(20);
    CHECK_EQ(kernel_call(call_number::wait4, child, static_cast<long>(kernel_address), 0, 0), -EFAULT);
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK(WIFEXITED(status));
    CHECK_EQ(WEXITSTATUS(status), 4);
}

// A reap that fails to store its status does not count the child's time; the one that succeeds does, once.
void a_childs_time_is_counted_once()
{
    tms before;
    times(&before);
    pid_t child = fork();
    if (child == 0) {
        tms own;
        do
            times(&own);
        while (own.tms_utime + own.tms_stime < 30);
        _exit(static_cast<int>(own.tms_utime + own.tms_stime));
    }
    sleep_ms(1000);
    for (int attempt = 0; attempt < 5; attempt++)
        CHECK_EQ(kernel_call(call_number::wait4, child, static_cast<long>(kernel_address), 0, 0), -EFAULT);
    int status;
    CHECK_EQ(waitpid(child, &status, 0), child);
    tms after;
    times(&after);
    long counted = (after.tms_cutime + after.tms_cstime) - (before.tms_cutime + before.tms_cstime);
    CHECK_GE(counted, WEXITSTATUS(status));
    CHECK_LE(counted, WEXITSTATUS(status) + 2);
}

// A user's processes count against the process limit; root's, which are not charged to a user, do not.
void the_process_limit_holds_for_a_user()
{
    pid_t user = fork();
    if (user == 0) {
        if (setuid(100) != 0)
            _exit(100);
        rlimit five{5, 5};
        setrlimit(RLIMIT_NPROC, &five);
        int ends[2];
        pipe(ends);
        int started = 0;
        for (; started < 10; started++) {
            pid_t child = fork();
            if (child == 0) {
                close(ends[1]);
                char byte;
                read(ends[0], &byte, 1);
                _exit(0);
            }
            if (child < 0)
                break;
        }
        int error = errno;
        close(ends[1]);
        while (wait(nullptr) > 0)
            ;
        _exit(error == EAGAIN ? started : 100);
    }
    int status = -1;
    CHECK_EQ(waitpid(user, &status, 0), user);
    CHECK_EQ(WEXITSTATUS(status), 4);
}

void a_stop_is_reported_once()
{
    pid_t child = fork();
    if (child == 0) {
        for (;;)
            pause();
    }
    CHECK_EQ(kill(child, SIGSTOP), 0);
    int status = 0;
    CHECK_EQ(waitpid(child, &status, WUNTRACED), child);
    CHECK(WIFSTOPPED(status));
    CHECK_EQ(WSTOPSIG(status), SIGSTOP);
    CHECK_EQ(waitpid(child, &status, WUNTRACED | WNOHANG), 0);
    CHECK_EQ(kill(child, SIGCONT), 0);
    CHECK_EQ(kill(child, SIGTERM), 0);
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK_EQ(WTERMSIG(status), SIGTERM);
}

int shared_word;

int set_shared_word(void* value)
{
    shared_word = reinterpret_cast<int>(value);
    return 0;
}

int report_parent(void* into)
{
    *static_cast<pid_t*>(into) = getppid();
    return 0;
}

alignas(8) char thread_stack[2][4096];

volatile int deliveries_of_usr1;

void count_usr1(int)
{
    deliveries_of_usr1 = deliveries_of_usr1 + 1;
}

void clone_shares_what_it_is_asked_to()
{
    // A shared address space sees the child's store; the clone signal 0 hides it from a plain wait.
    pid_t child =
        spawn_thread(set_shared_word, thread_stack[0] + sizeof thread_stack[0], CLONE_VM, (void*)1234);
    CHECK_GT(child, 0);
    int status;
    CHECK_EQ(waitpid(child, &status, WNOHANG), -1);
    CHECK_EQ(errno, ECHILD);
    CHECK_EQ(wait4(child, &status, WCLONE, nullptr), child);
    CHECK_EQ(shared_word, 1234);

    // A copied one does not.
    shared_word = 0;
    child = spawn_thread(set_shared_word, thread_stack[0] + sizeof thread_stack[0], SIGCHLD, (void*)99);
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK_EQ(shared_word, 0);

    // With CLONE_PARENT the child is a sibling: its parent is ours, and we cannot wait for it.
    pid_t seen = 0;
    child = spawn_thread(report_parent, thread_stack[1] + sizeof thread_stack[1],
                         CLONE_VM | CLONE_PARENT | SIGCHLD, &seen);
    CHECK_GT(child, 0);
    sleep_ms(50);
    CHECK_EQ(seen, getppid());
    CHECK_EQ(waitpid(child, &status, WNOHANG), -1);
}

// The exit of a child made by a stranger reaches the superuser's process as SIGCHLD, whatever signal the
// clone named: as a sibling it is told only what its creator would be, and as a traced child it tells its
// tracer as any child would.
void a_strangers_child_cannot_choose_the_signal_of_its_exit()
{
    struct way {
        bool trace_me;
        u32 flags;
    };
    constexpr way ways[] = {{false, CLONE_PARENT}, {true, CLONE_PTRACE}};
    signal(SIGUSR1, reinterpret_cast<uintptr_t>(count_usr1));
    for (const way& each : ways) {
        deliveries_of_usr1 = 0;
        pid_t creator = fork();
        if (creator == 0) {
            if (setuid(100) != 0)
                _exit(100);
            if (each.trace_me)
                ptrace(PTRACE_TRACEME, 0, 0, 0);
            pid_t child = clone(each.flags | SIGUSR1, nullptr);
            if (child == 0)
                _exit(7);
            // The child ends first, while its creator is still there to be its real parent.
            sleep_ms(50);
            _exit(child > 0 ? 0 : 1);
        }
        int status;
        wait_for_clean_exit(creator);
        CHECK_GT(waitpid(-1, &status, 0), 0);
        CHECK(WIFEXITED(status));
        CHECK_EQ(WEXITSTATUS(status), 7);
        CHECK_EQ(deliveries_of_usr1, 0);
        NOTE("traced", each.trace_me);
    }
    signal(SIGUSR1, SIG_DFL);
}

void vfork_waits_until_its_child_lets_go()
{
    // The caller sleeps until the child has gone, so the child's store is there when it wakes.
    shared_word = 0;
    pid_t child = spawn_thread(set_shared_word, thread_stack[0] + sizeof thread_stack[0],
                               CLONE_VM | CLONE_VFORK | SIGCHLD, (void*)7);
    CHECK_GT(child, 0);
    CHECK_EQ(shared_word, 7);
    int status;
    CHECK_EQ(waitpid(child, &status, 0), child);
}

int return_at_once(void*)
{
    return 0;
}

// Starting a thread leaves the shared map's address-space identifier alone: the caller runs on under it,
// so an unmapped page must also leave the translations that the caller had loaded. As a real-time task
// the caller does run on, until it waits.
void a_thread_leaves_the_map_identifier_alone()
{
    sched_param first{1}, none{0};
    CHECK_EQ(sched_setscheduler(0, SCHED_FIFO, &first), 0);
    int probe[2];
    CHECK_EQ(pipe(probe), 0);
    for (int round = 0; round < 4; round++) {
        auto* bytes =
            static_cast<u8*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        CHECK_NE(reinterpret_cast<long>(bytes), -1);
        bytes[0] = 0x5a;
        pid_t thread =
            spawn_thread(return_at_once, thread_stack[0] + sizeof thread_stack[0], CLONE_VM, nullptr);
        CHECK_GT(thread, 0);
        CHECK_EQ(munmap(bytes, 4096), 0);
        CHECK_EQ(write(probe[1], bytes, 1), -1);
        CHECK_EQ(errno, EFAULT);
        int status;
        CHECK_EQ(wait4(thread, &status, WCLONE, nullptr), thread);
    }
    close(probe[0]);
    close(probe[1]);
    CHECK_EQ(sched_setscheduler(0, SCHED_OTHER, &none), 0);
}

// A sibling is judged by its creator's link to their common parent. Here both the parent and the creator
// have run a new program since the creator was forked, and the sibling may no longer signal the parent
// with its own choice of exit signal: SIGCHLD reaches the parent instead of SIGUSR1.
constexpr int release_fd = 10; // the parent tells the creator to go on by closing its end

volatile int sigusr1_seen, sigchld_seen;

void count_sigusr1(int)
{
    sigusr1_seen = sigusr1_seen + 1;
}

void count_sigchld(int)
{
    sigchld_seen = sigchld_seen + 1;
}

// The parent's part, after its exec: it gives the number of SIGUSR1 it took, or 100 when something failed.
int act_as_siblings_parent()
{
    signal(SIGUSR1, reinterpret_cast<uintptr_t>(count_sigusr1));
    signal(SIGCHLD, reinterpret_cast<uintptr_t>(count_sigchld));
    close(release_fd);
    int reaped = 0;
    while (wait4(-1, nullptr, WALL, nullptr) > 0)
        reaped++;
    return reaped == 2 && sigchld_seen > 0 ? sigusr1_seen : 100;
}

alignas(8) char sibling_stack[4096];

int act_as_siblings_creator()
{
    if (setuid(100) != 0)
        return 100;
    pid_t sibling =
        spawn_thread(return_at_once, sibling_stack + sizeof sibling_stack, CLONE_PARENT | SIGUSR1, nullptr);
    return sibling > 0 ? 0 : 100;
}

void a_sibling_cannot_choose_its_signal_after_an_exec()
{
    pid_t parent = fork();
    if (parent == 0) {
        int ends[2];
        if (pipe(ends) != 0 || dup2(ends[0], release_fd) != release_fd)
            _exit(100);
        close(ends[0]);
        if (fork() == 0) {
            close(ends[1]);
            char byte;
            read(release_fd, &byte, 1);
            char* arguments[] = {const_cast<char*>("/exec/guest"), const_cast<char*>("creator"), nullptr};
            execv(arguments[0], arguments);
            _exit(100);
        }
        close(release_fd);
        dup2(ends[1], release_fd);
        close(ends[1]);
        char* arguments[] = {const_cast<char*>("/exec/guest"), const_cast<char*>("parent"), nullptr};
        execv(arguments[0], arguments);
        _exit(100);
    }
    int status = -1;
    CHECK_EQ(waitpid(parent, &status, 0), parent);
    CHECK(WIFEXITED(status));
    CHECK_EQ(WEXITSTATUS(status), 0);
}

void orphans_go_to_init()
{
    int ends[2];
    CHECK_EQ(pipe(ends), 0);
    pid_t middle = fork();
    if (middle == 0) {
        if (fork() == 0) {
            close(ends[0]);
            sleep_ms(50);
            pid_t parent = getppid();
            write(ends[1], &parent, sizeof parent);
            _exit(0);
        }
        _exit(0);
    }
    close(ends[1]);
    int status;
    CHECK_EQ(waitpid(middle, &status, 0), middle);
    pid_t adopted = 0;
    CHECK_EQ(read(ends[0], &adopted, sizeof adopted), static_cast<ssize_t>(sizeof adopted));
    CHECK_EQ(adopted, 1);
    close(ends[0]);
}

// Each child fills its own copy of the data and heap and checks them before it exits with its number.
constexpr int storm_size = 300;
constexpr int storm_batch = 20;
u32 pattern[1024];

void storm_of_address_spaces()
{
    system_info before;
    CHECK_EQ(sysinfo(&before), 0);
    for (u32& word : pattern)
        word = 0xc0ffee;
    int reaped = 0, wrong = 0;
    for (int started = 0; started < storm_size;) {
        pid_t batch[storm_batch];
        int count = 0;
        for (; count < storm_batch && started < storm_size; count++, started++) {
            batch[count] = fork();
            if (batch[count] == 0) {
                u32* heap = static_cast<u32*>(malloc(8192));
                for (int i = 0; i < 1024; i++)
                    pattern[i] = started * 7 + i, heap[i] = ~pattern[i];
                sched_yield();
                for (int i = 0; i < 1024; i++) {
                    if (pattern[i] != static_cast<u32>(started * 7 + i) || heap[i] != ~pattern[i])
                        _exit(255);
                }
                _exit(started % 250);
            }
            if (batch[count] < 0)
                break;
        }
        for (int i = 0; i < count; i++) {
            int status;
            if (waitpid(batch[i], &status, 0) == batch[i] && WIFEXITED(status) && WEXITSTATUS(status) != 255)
                reaped++;
            else
                wrong++;
        }
    }
    CHECK_EQ(reaped, storm_size);
    CHECK_EQ(wrong, 0);
    for (u32 word : pattern)
        if (word != 0xc0ffee)
            CHECK_EQ(word, 0xc0ffeeu);
    system_info after;
    CHECK_EQ(sysinfo(&after), 0);
    CHECK_EQ(after.procs, before.procs);
}

// The objects in use in each slab cache, from /proc/slabinfo.
struct slab_objects {
    static constexpr int most = 64;
    char names[most][20];
    long in_use[most];
    int caches = 0;

    void read_now()
    {
        static char text[8192];
        caches = 0;
        if (!CHECK_GE(read_whole("/proc/slabinfo", text), 0))
            return;
        char* line = strchr(text, '\n'); // past the version line
        for (; line && line[1] && caches < most; line = strchr(line, '\n')) {
            line++;
            size_t length = strcspn(line, " ");
            if (length >= sizeof names[0])
                continue;
            memcpy(names[caches], line, length);
            names[caches][length] = 0;
            in_use[caches++] = strtol(line + length, nullptr, 10);
        }
    }
};

// Once the caches have what a storm needs, two more storms leave as many pages free as they found, and
// every slab cache with as many objects in use.
void a_second_storm_leaks_nothing()
{
    static slab_objects before, after;
    before.read_now();
    CHECK_GT(before.caches, 10);
    system_info info;
    sysinfo(&info);
    NOTE("free pages before", info.freeram);
    storm_of_address_spaces();
    storm_of_address_spaces();
    sysinfo(&info);
    NOTE("free pages after", info.freeram);
    after.read_now();
    CHECK_EQ(after.caches, before.caches);
    for (int i = 0; i < before.caches && i < after.caches; i++) {
        if (after.in_use[i] != before.in_use[i]) {
            NOTE(before.names[i]);
            CHECK_EQ(after.in_use[i], before.in_use[i]);
        }
    }
}

} // namespace

int main(int count, char** arguments, char**)
{
    if (count > 1 && strcmp(arguments[1], "parent") == 0)
        return act_as_siblings_parent();
    if (count > 1 && strcmp(arguments[1], "creator") == 0)
        return act_as_siblings_creator();

    // The storm comes first: the later cases leave children for init to reap.
    storm_of_address_spaces();
    a_second_storm_leaks_nothing();
    statuses_reach_the_parent();
    waiting_without_children_or_ready_ones();
    a_childs_time_is_counted_once();
    the_process_limit_holds_for_a_user();
    a_stop_is_reported_once();
    clone_shares_what_it_is_asked_to();
    a_strangers_child_cannot_choose_the_signal_of_its_exit();
    vfork_waits_until_its_child_lets_go();
    a_thread_leaves_the_map_identifier_alone();
    a_sibling_cannot_choose_its_signal_after_an_exec();
    orphans_go_to_init();
    checks_done();
    return 0;
}
