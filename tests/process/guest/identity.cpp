// The identity calls, groups, capabilities, process groups and sessions, limits and prctl.
#include <kavro/abi/capability.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/child.h>

namespace {

struct ids {
    uid_t real, effective, saved;
};

// Asks the kernel afresh each time, so a check sees the ids as they stand after the call before
// it.
ids user_ids()
{
    ids now{};
    getresuid(&now.real, &now.effective, &now.saved);
    return now;
}

bool same(const ids& a, const ids& b)
{
    return a.real == b.real && a.effective == b.effective && a.saved == b.saved;
}

// Process 0 in the header means the caller, so inside run_in_child the answer is about the child.
capability_data capabilities()
{
    capability_header header{CAPABILITY_VERSION, 0};
    capability_data sets{};
    capget(&header, &sets);
    return sets;
}

// Every change of ids happens in a child. An id given up cannot be taken back, and the cases that
// main runs afterwards still need root in this process.
void user_ids_change_by_the_rules()
{
    // Root giving up every id loses every capability.
    run_in_child([] {
        CHECK_EQ(setuid(100), 0);
        CHECK(same(user_ids(), {100, 100, 100}));
        capability_data sets = capabilities();
        CHECK_EQ(sets.effective, 0u);
        CHECK_EQ(sets.permitted, 0u);
        // None of the three ids is 0 any more and the capability to set ids has gone, so nothing
        // permits the way back.
        CHECK_EQ(setuid(0), -1);
        CHECK_EQ(errno, EPERM);
    });

    // With a saved root id the effective one can come back, and the capabilities with it.
    run_in_child([] {
        // Only the real id changes here. It has to be 100 before the next call: setreuid leaves
        // the saved id alone when the new effective id equals the real one, and so the saved 0
        // survives.
        CHECK_EQ(setresuid(100, 0, 0), 0);
        CHECK_EQ(setreuid(static_cast<uid_t>(-1), 100), 0);
        CHECK(same(user_ids(), {100, 100, 0}));
        CHECK_EQ(capabilities().effective, 0u);
        // Allowed without any effective capability, because 0 is still the saved id.
        CHECK_EQ(setreuid(static_cast<uid_t>(-1), 0), 0);
        CHECK_EQ(geteuid(), 0u);
        CHECK_NE(capabilities().effective, 0u);
    });

    struct resuid_case {
        ids wanted;
        int result;
    };
    // Tried from ids that are all 200: an id may become one that the process already has, 201 is
    // none of them, and -1 leaves the real id as it is. kernel_call gives the negative error
    // number itself, not -1 with errno.
    constexpr resuid_case unprivileged[] = {
        {{200, 200, 200}, 0}, {{201, 200, 200}, -EPERM}, {{static_cast<uid_t>(-1), 200, 200}, 0}};
    for (const resuid_case& each : unprivileged) {
        run_in_child([&] {
            CHECK_EQ(setresuid(200, 200, 200), 0);
            CHECK_EQ(kernel_call(call_number::setresuid, each.wanted.real, each.wanted.effective,
                                 each.wanted.saved),
                     each.result);
        });
    }

    // The file-system id call answers with the old id, refused or not. A core file would belong to the
    // new file-system id, so a change of it forbids the dump, as a change of the effective id does.
    run_in_child([] {
        CHECK_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
        // Setting the id it already has is no change, so the process stays dumpable.
        CHECK_EQ(setfsuid(0), 0);
        CHECK_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
        CHECK_EQ(setfsuid(300), 0);
        CHECK_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
        CHECK_EQ(setfsuid(0), 300);
        // The file-system id follows the effective one, which is why the next call answers 400.
        CHECK_EQ(setresuid(400, 400, 400), 0);
        CHECK_EQ(setfsuid(7), 400);
        // Answering 400 again, and not 7, shows that the call before was refused; its own answer
        // could not tell.
        CHECK_EQ(setfsuid(8), 400);
    });
    run_in_child([] {
        CHECK_EQ(setfsgid(0), 0);
        CHECK_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
        CHECK_EQ(setfsgid(300), 0);
        CHECK_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    });
}

void groups_are_set_whole_or_not_at_all()
{
    // One more than the 32 groups that a process may have.
    gid_t list[33];
    for (int i = 0; i < 33; i++)
        list[i] = 1000 + i;
    CHECK_EQ(setgroups(3, list), 0);
    gid_t back[33] = {};
    // A size of 0 only asks for the count and writes nothing.
    CHECK_EQ(getgroups(0, nullptr), 3);
    CHECK_EQ(getgroups(2, back), -1);
    CHECK_EQ(errno, EINVAL);
    CHECK_EQ(getgroups(33, back), 3);
    CHECK_EQ(back[2], 1002u);

    struct count_case {
        int count;
        long result;
    };
    // The rows run in order: both refusals, then the largest list allowed, then none, which clears
    // the groups.
    constexpr count_case counts[] = {{33, -EINVAL}, {-1, -EINVAL}, {32, 0}, {0, 0}};
    for (const count_case& each : counts)
        CHECK_EQ(kernel_call(call_number::setgroups, each.count, reinterpret_cast<long>(list)), each.result);

    // A list that faults leaves the old groups in place.
    CHECK_EQ(setgroups(2, list), 0);
    // Four groups are asked for while two are set, so a list taken over in part would show in the
    // count or the values below.
    CHECK_EQ(kernel_call(call_number::setgroups, 4, static_cast<long>(0x60000000)), -EFAULT);
    CHECK_EQ(getgroups(33, back), 2);
    CHECK_EQ(back[0], 1000u);
    CHECK_EQ(back[1], 1001u);
    CHECK_EQ(setgroups(0, nullptr), 0);
}

void capabilities_answer_the_right_version()
{
    capability_header header{0x12345678, 0};
    capability_data sets{};
    CHECK_EQ(capget(&header, &sets), -1);
    CHECK_EQ(errno, EINVAL);
    // The refusal also writes the version that the kernel speaks into the header. The calls below
    // rely on it: with the version right, the next EINVAL can only come from the negative pid.
    CHECK_EQ(header.version, CAPABILITY_VERSION);
    header.pid = -5;
    CHECK_EQ(capget(&header, &sets), -1);
    CHECK_EQ(errno, EINVAL);
    header.pid = getpid();
    CHECK_EQ(capget(&header, &sets), 0);
    CHECK(sets.permitted & capability_bit(capability::setuid));
}

void groups_and_sessions()
{
    // The guest leads its session, and a leader can neither start a new session nor change its group.
    CHECK_EQ(getsid(0), getpid());
    CHECK_EQ(setsid(), -1);
    CHECK_EQ(setpgid(0, 0), -1);
    CHECK_EQ(errno, EPERM);

    int ends[2];
    CHECK_EQ(pipe(ends), 0);
    // The child waits for a byte from the pipe, so it is alive for all the group changes below,
    // until the write lets it exit.
    pid_t child = child_held_by(ends, 0);
    CHECK_EQ(setpgid(child, child), 0);
    CHECK_EQ(getpgid(child), child);
    CHECK_EQ(setpgid(child, getpgrp()), 0);
    // No group of that number exists in the session, which is EPERM; a negative number is EINVAL.
    CHECK_EQ(setpgid(child, 77777), -1);
    CHECK_EQ(errno, EPERM);
    CHECK_EQ(setpgid(child, -1), -1);
    CHECK_EQ(errno, EINVAL);
    CHECK_EQ(getpgid(32767 - 3), -1);
    CHECK_EQ(errno, ESRCH);
    write(ends[1], "x", 1);
    waitpid(child, nullptr, 0);
    close(ends[0]);
    close(ends[1]);
}

void limits_and_controls_refuse_numbers_out_of_range()
{
    rlimit limit;
    struct resource_case {
        int resource;
        long result;
    };
    constexpr resource_case resources[] = {
        {-1, -EINVAL}, {10, -EINVAL}, {RLIMIT_NOFILE, 0}, {-2147483647, -EINVAL}};
    for (const resource_case& each : resources) {
        CHECK_EQ(kernel_call(call_number::getrlimit, each.resource, reinterpret_cast<long>(&limit)),
                 each.result);
        // For RLIMIT_NOFILE the get has just filled the limit, so the set puts the same values
        // back and changes nothing.
        CHECK_EQ(kernel_call(call_number::setrlimit, each.resource, reinterpret_cast<long>(&limit)),
                 each.result);
    }
    // Even root cannot raise the limit of open files this far.
    rlimit files{2000000, 2000000};
    CHECK_EQ(setrlimit(RLIMIT_NOFILE, &files), -1);
    CHECK_EQ(errno, EPERM);

    struct control_case {
        int option;
        long argument;
        long result;
    };
    // The rows share one process and their order matters: each PR_GET row reads what the PR_SET
    // row before it left. The refused 2 comes before the accepted 1, so the dumpable flag ends as
    // 1.
    constexpr control_case controls[] = {
        {PR_SET_PDEATHSIG, -1, -EINVAL}, {PR_SET_PDEATHSIG, 129, -EINVAL}, {PR_SET_PDEATHSIG, SIGUSR1, 0},
        {PR_SET_DUMPABLE, 2, -EINVAL},   {PR_SET_DUMPABLE, 1, 0},          {PR_GET_DUMPABLE, 0, 1},
        {PR_SET_KEEPCAPS, 1, 0},         {PR_GET_KEEPCAPS, 0, 1},          {99, 0, -EINVAL},
    };
    for (const control_case& each : controls)
        CHECK_EQ(kernel_call(call_number::prctl, each.option, each.argument), each.result);
    int death_signal = 0;
    // This option stores its answer through the pointer, where the two PR_GET options in the table
    // return theirs.
    CHECK_EQ(prctl(PR_GET_PDEATHSIG, reinterpret_cast<unsigned long>(&death_signal), 0, 0, 0), 0);
    CHECK_EQ(death_signal, SIGUSR1);
    prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0);

    // Priorities are quanta: 20 less the niceness, at least 1.
    run_in_child([] {
        CHECK_EQ(getpriority(PRIO_PROCESS, 0), 20);
        CHECK_EQ(setpriority(PRIO_PROCESS, 0, 5), 0);
        CHECK_EQ(getpriority(PRIO_PROCESS, 0), 15);
        CHECK_EQ(setpriority(PRIO_PROCESS, 0, 20), 0);
        CHECK_EQ(getpriority(PRIO_PROCESS, 0), 1);
        // Beyond the range is as far as the range goes, to the very end of the numbers.
        CHECK_EQ(setpriority(PRIO_PROCESS, 0, -0x7fffffff - 1), 0);
        // The niceness stops at -20, and 20 less -20 is 40.
        CHECK_EQ(getpriority(PRIO_PROCESS, 0), 40);
        CHECK_EQ(setpriority(PRIO_PROCESS, 0, 20), 0);
        CHECK_EQ(setresuid(500, 500, 500), 0);
        // From the lowest priority, -5 would be a rise, which an ordinary user may not make. Valid
        // answers run from 1 to 40, so the -1 from getpriority below can only be an error.
        CHECK_EQ(setpriority(PRIO_PROCESS, 0, -5), -1);
        CHECK_EQ(errno, EACCES);
        CHECK_EQ(getpriority(7, 0), -1);
        CHECK_EQ(errno, EINVAL);
    });
}

void names_and_statistics()
{
    // Holds no terminator: sethostname goes by the length it is given, and uname has to add the
    // zero after the 64 characters.
    char name[65];
    memset(name, 'n', 64);
    CHECK_EQ(sethostname(name, 64), 0);
    utsname names;
    CHECK_EQ(uname(&names), 0);
    CHECK_EQ(strlen(names.nodename), 64u);
    CHECK_EQ(sethostname(name, 65), -1);
    CHECK_EQ(errno, EINVAL);
    CHECK_EQ(strcmp(names.sysname, "Kavro"), 0);
    // This argument only asks for the current personality and sets nothing.
    CHECK_EQ(personality(0xffffffff), 0);

    system_info info;
    CHECK_EQ(sysinfo(&info), 0);
    CHECK_GT(info.totalram, info.freeram);
    CHECK_GT(info.procs, 1);
    constexpr u32 wrong_guard = 0x1234;
    // Only the first guard word is wrong, so the refusal must come from it; were it accepted, the
    // board would power off in the middle of the run.
    CHECK_EQ(reboot(wrong_guard, REBOOT_COMPANION_1, REBOOT_POWER_OFF, nullptr), -1);
    CHECK_EQ(errno, EINVAL);
    constexpr int nobody_s_usage = 1; // neither RUSAGE_SELF nor RUSAGE_CHILDREN
    // The null buffer is never reached, as the selector is refused first: the error is EINVAL, not
    // EFAULT.
    CHECK_EQ(getrusage(nobody_s_usage, nullptr), -1);
    CHECK_EQ(errno, EINVAL);
}

} // namespace

int main(int, char**, char**)
{
    user_ids_change_by_the_rules();
    groups_are_set_whole_or_not_at_all();
    capabilities_answer_the_right_version();
    groups_and_sessions();
    limits_and_controls_refuse_numbers_out_of_range();
    names_and_statistics();
    checks_done();
    return 0;
}
