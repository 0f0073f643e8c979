// Who a task is: its user and group ids in four roles, its groups and capabilities, and the process
// group and session that it belongs to.
//
// A task changes only its own identity, except through capset; none of these calls sleeps between its
// checks and its changes.
#include "process.h"
#include <asm/uaccess.h>
#include <kavro/core/capability.h>
#include <kavro/core/syscalls.h>
#include <kavro/lib/string.h>

// Holds the calls that read and change a task's identity. The setters share one pattern: note the
// old ids, check the request against them or a capability, store the new ids, and for user ids let
// adjust_capabilities compare old with new. capable is the gate for privileged requests and also
// records that privilege was used. Process groups and sessions are checked by walking the task
// list, and capset checks its sets against those of the caller and the target.
constinit u32 cap_bset = all_capabilities;
constinit flags<secure_bit> securebits = {};

namespace {

// The argument -1 of the setre and setres calls, for an id to leave as it is.
constexpr uid_t unchanged = static_cast<uid_t>(-1);

// The bounding set is applied at each check rather than stored in the tasks, so narrowing it
// affects every task at once.
bool has_capability(const task& owner, capability which)
{
    return owner.caps_effective & cap_bset & capability_bit(which);
}

bool changes_allowed_for_ids()
{
    return !securebits.has(secure_bit::no_setuid_fixup);
}

// Moves the task's charge to its new real user. Without an entry it simply goes uncounted.
void set_real_uid(uid_t uid)
{
    if (current->uid == uid)
        return;
    // The old entry is given up while the task still carries the old uid, and the new one is taken
    // only after the change.
    free_uid_entry(*current);
    current->uid = uid;
    (void)alloc_uid_entry(*current);
}

// A real change forbids core dumps, since memory may hold data read under the former identity.
// Setting the same id again leaves the flag alone.
void set_effective_uid(uid_t uid)
{
    if (current->euid != uid)
        current->may_dump_core = false;
    current->euid = uid;
}

void set_effective_gid(gid_t gid)
{
    if (current->egid != gid)
        current->may_dump_core = false;
    current->egid = gid;
}

// The capabilities follow a change of user ids away from or back to root.
void adjust_capabilities(uid_t old_real, uid_t old_effective, uid_t old_saved)
{
    if (!changes_allowed_for_ids())
        return;
    task& self = *current;
    // When the last of the three ids leaves root, both sets are lost: 0/0/0 to 1000/1000/1000
    // clears them, while 0/1000/0 does not. `keep_caps` saves the permitted set only, because the
    // next test still clears the effective one.
    if ((old_real == 0 || old_effective == 0 || old_saved == 0) && self.uid && self.euid && self.suid &&
        !self.keep_caps) {
        self.caps_permitted = 0;
        self.caps_effective = 0;
    }
    if (old_effective == 0 && self.euid != 0)
        self.caps_effective = 0;
    // Coming back to an effective root turns on what is still permitted, which undoes a temporary
    // drop.
    if (old_effective != 0 && self.euid == 0)
        self.caps_effective = self.caps_permitted;
}

bool is_one_of(u32 id, u32 a, u32 b, u32 c)
{
    return id == a || id == b || id == c;
}

// A fault on a later pointer leaves the earlier values already written.
long store_three(user_ptr<u32> first, user_ptr<u32> second, user_ptr<u32> third, u32 a, u32 b, u32 c)
{
    if (put_user(a, first) || put_user(b, second) || put_user(c, third))
        return -EFAULT;
    return 0;
}

bool group_exists_in_session(pid_t pgrp, pid_t session)
{
    for (task& each : all_tasks) {
        if (each.pgrp == pgrp && each.session == session)
            return true;
    }
    return false;
}

} // namespace

// Success marks the task as having used privilege. Callers therefore test the unprivileged cases
// first where they can, and ask only when the answer matters.
bool capable(capability which)
{
    if (!has_capability(*current, which))
        return false;
    current->flags.set(task_flag::used_privilege);
    return true;
}

// Goes by the effective uid alone and does not look at capabilities.
bool is_super_user()
{
    if (current->euid != 0)
        return false;
    current->flags.set(task_flag::used_privilege);
    return true;
}

// Compares the file system gid, not the effective one, before the supplementary groups.
bool in_group_p(gid_t group)
{
    if (group == current->fsgid)
        return true;
    for (int i = 0; i < current->group_count; i++) {
        if (current->groups[i] == group)
            return true;
    }
    return false;
}

long sys_setuid(uid_t uid)
{
    task& self = *current;
    // Saved before anything changes, because adjust_capabilities needs to know where the task came
    // from.
    uid_t old_real = self.uid, old_effective = self.euid, old_saved = self.suid;
    // A privileged caller changes all four ids and so cannot return afterwards. Others move only
    // the effective and file system ids, to the real or saved one.
    if (capable(capability::setuid)) {
        set_real_uid(uid);
        set_effective_uid(uid);
        self.suid = self.fsuid = uid;
    } else if (uid == self.uid || uid == self.suid) {
        set_effective_uid(uid);
        self.fsuid = uid;
    } else {
        return -EPERM;
    }
    adjust_capabilities(old_real, old_effective, old_saved);
    return 0;
}

long sys_setreuid(uid_t real, uid_t effective)
{
    task& self = *current;
    uid_t old_real = self.uid, old_effective = self.euid, old_saved = self.suid;
    // The real id may take the old real or effective value but not the saved one; the effective id
    // may take any of the three. Both checks come before the first change, so a refusal leaves the
    // task as it was.
    if (real != unchanged && real != old_real && real != old_effective && !capable(capability::setuid))
        return -EPERM;
    if (effective != unchanged && !is_one_of(effective, old_real, old_effective, old_saved) &&
        !capable(capability::setuid))
        return -EPERM;
    if (effective != unchanged)
        set_effective_uid(effective);
    // The saved id follows unless the effective id merely went back to the real one. With
    // 1000/0/0, setreuid(-1, 1000) gives 1000/1000/0, and the task can still return to 0.
    if (real != unchanged || (effective != unchanged && effective != old_real))
        self.suid = self.euid;
    self.fsuid = self.euid;
    if (real != unchanged)
        set_real_uid(real);
    adjust_capabilities(old_real, old_effective, old_saved);
    return 0;
}

long sys_setresuid(uid_t real, uid_t effective, uid_t saved)
{
    task& self = *current;
    uid_t old_real = self.uid, old_effective = self.euid, old_saved = self.suid;
    if (!capable(capability::setuid)) {
        auto allowed = [&](uid_t wanted) {
            // Each id may be left alone or take any of the three old values, whichever role that
            // value had.
            return wanted == unchanged || is_one_of(wanted, old_real, old_effective, old_saved);
        };
        if (!allowed(real) || !allowed(effective) || !allowed(saved))
            return -EPERM;
    }
    if (real != unchanged)
        set_real_uid(real);
    // Unlike in setreuid, the file system id moves only when an effective id is given, and the
    // saved id only when asked for.
    if (effective != unchanged) {
        set_effective_uid(effective);
        self.fsuid = effective;
    }
    if (saved != unchanged)
        self.suid = saved;
    adjust_capabilities(old_real, old_effective, old_saved);
    return 0;
}

long sys_getresuid(user_ptr<uid_t> real, user_ptr<uid_t> effective, user_ptr<uid_t> saved)
{
    return store_three(real, effective, saved, current->uid, current->euid, current->suid);
}

// Returns the former id whether or not the change was allowed, so a refusal can be seen only by
// calling again.
long sys_setfsuid(uid_t uid)
{
    task& self = *current;
    uid_t old = self.fsuid;
    if (is_one_of(uid, self.uid, self.euid, self.suid) || uid == self.fsuid || capable(capability::setuid)) {
        self.fsuid = uid;
        if (uid != old)
            self.may_dump_core = false;
    }
    // Only the file system capabilities follow this id: leaving 0 removes them, and returning to 0
    // restores those still permitted. After a refusal old and new are equal and neither test
    // applies.
    if (changes_allowed_for_ids()) {
        if (old == 0 && self.fsuid != 0)
            self.caps_effective &= ~file_system_capabilities;
        if (old != 0 && self.fsuid == 0)
            self.caps_effective |= self.caps_permitted & file_system_capabilities;
    }
    return old;
}

// Group ids carry no capabilities, so no adjustment follows here or in the other group calls.
long sys_setgid(gid_t gid)
{
    task& self = *current;
    if (capable(capability::setgid)) {
        self.gid = self.sgid = self.fsgid = gid;
        set_effective_gid(gid);
    } else if (gid == self.gid || gid == self.sgid) {
        set_effective_gid(gid);
        self.fsgid = gid;
    } else {
        return -EPERM;
    }
    return 0;
}

long sys_setregid(gid_t real, gid_t effective)
{
    task& self = *current;
    gid_t old_real = self.gid, old_effective = self.egid, old_saved = self.sgid;
    if (real != unchanged) {
        if (real != old_real && real != old_effective && !capable(capability::setgid))
            return -EPERM;
        self.gid = real;
    }
    if (effective != unchanged) {
        if (!is_one_of(effective, old_real, old_effective, old_saved) && !capable(capability::setgid)) {
            // The real id was stored before the effective one was checked; putting it back makes
            // the refused call change nothing.
            self.gid = old_real;
            return -EPERM;
        }
        set_effective_gid(effective);
    }
    if (real != unchanged || (effective != unchanged && effective != old_real))
        self.sgid = self.egid;
    self.fsgid = self.egid;
    return 0;
}

long sys_setresgid(gid_t real, gid_t effective, gid_t saved)
{
    task& self = *current;
    if (!capable(capability::setgid)) {
        auto allowed = [&](gid_t wanted) {
            // May read the live ids, since none of them changes until all three requests have
            // passed.
            return wanted == unchanged || is_one_of(wanted, self.gid, self.egid, self.sgid);
        };
        if (!allowed(real) || !allowed(effective) || !allowed(saved))
            return -EPERM;
    }
    if (real != unchanged)
        self.gid = real;
    if (effective != unchanged) {
        set_effective_gid(effective);
        self.fsgid = effective;
    }
    if (saved != unchanged)
        self.sgid = saved;
    return 0;
}

long sys_getresgid(user_ptr<gid_t> real, user_ptr<gid_t> effective, user_ptr<gid_t> saved)
{
    return store_three(real, effective, saved, current->gid, current->egid, current->sgid);
}

long sys_setfsgid(gid_t gid)
{
    task& self = *current;
    gid_t old = self.fsgid;
    if (is_one_of(gid, self.gid, self.egid, self.sgid) || gid == self.fsgid || capable(capability::setgid)) {
        self.fsgid = gid;
        if (gid != old)
            self.may_dump_core = false;
    }
    return old;
}

long sys_getgroups(int size, user_ptr<gid_t> groups)
{
    int count = current->group_count;
    if (size < 0)
        return -EINVAL;
    // Size 0 asks only for the number of groups. A buffer that is too small is an error, not a
    // reason to shorten the list.
    if (size == 0)
        return count;
    if (size < count)
        return -EINVAL;
    if (copy_to_user(groups, current->groups, count * sizeof(gid_t)))
        return -EFAULT;
    return count;
}

// The list is copied aside first, so that a fault leaves the old groups in place.
long sys_setgroups(int count, user_ptr<const gid_t> groups)
{
    if (!capable(capability::setgid))
        return -EPERM;
    // The cast makes a negative count huge, -1 becoming 4294967295, so one comparison bounds both
    // ends before the array is filled.
    if (static_cast<unsigned>(count) > NGROUPS_MAX)
        return -EINVAL;
    gid_t copy[NGROUPS_MAX];
    if (copy_from_user(copy, groups, count * sizeof(gid_t)))
        return -EFAULT;
    memcpy(current->groups, copy, count * sizeof(gid_t));
    current->group_count = count;
    return 0;
}

long sys_setpgid(pid_t pid, pid_t pgrp)
{
    task& self = *current;
    // The pid must be settled first, because a group of 0 means the target's own pid.
    if (pid == 0)
        pid = self.pid;
    if (pgrp == 0)
        pgrp = pid;
    if (pgrp < 0)
        return -EINVAL;
    task* target = task_by_pid(pid);
    if (!target)
        return -ESRCH;
    // A parent may move its child only within the same session and only until the child has
    // executed a program. Any other task is reported as not found.
    if (target->parent == &self || target->real_parent == &self) {
        if (target->session != self.session)
            return -EPERM;
        if (target->has_execed)
            return -EACCES;
    } else if (target != &self) {
        return -ESRCH;
    }
    if (target->session_leader)
        return -EPERM;
    // Either the target starts a group under its own pid or it joins one that lives in this
    // session. A shell can call setpgid(120, 0) for one child and then setpgid(121, 120) for the
    // next.
    if (pgrp != target->pid && !group_exists_in_session(pgrp, self.session))
        return -EPERM;
    target->pgrp = pgrp;
    return 0;
}

long sys_getpgid(pid_t pid)
{
    if (pid == 0)
        return current->pgrp;
    task* found = task_by_pid(pid);
    return found ? found->pgrp : -ESRCH;
}

long sys_getpgrp()
{
    return current->pgrp;
}

long sys_getsid(pid_t pid)
{
    if (pid == 0)
        return current->session;
    task* found = task_by_pid(pid);
    return found ? found->session : -ESRCH;
}

long sys_setsid()
{
    task& self = *current;
    // The new session and group take the caller's pid, so no task may already be in a group of
    // that number. A group leader fails on its own entry and has to fork first.
    for (task& each : all_tasks) {
        if (each.pgrp == self.pid)
            return -EPERM;
    }
    self.session_leader = true;
    self.session = self.pgrp = self.pid;
    // A new session starts without a controlling terminal.
    self.tty = nullptr;
    self.old_tty_pgrp = 0;
    return self.pid;
}

namespace {

// 0 with the task that the header names, or an error. A wrong version is answered with the right one.
int read_capability_header(user_ptr<capability_header> header, pid_t& pid)
{
    u32 version;
    if (get_user(version, header.field(&capability_header::version)))
        return -EFAULT;
    if (version != CAPABILITY_VERSION) {
        if (put_user(CAPABILITY_VERSION, header.field(&capability_header::version)))
            return -EFAULT;
        return -EINVAL;
    }
    // The pid is set only on this path; after an error the caller must not use it.
    if (get_user(pid, header.field(&capability_header::pid)))
        return -EFAULT;
    return 0;
}

// Looks for bits outside `whole`: 0x9 within 0x7 leaves 0x8 and fails.
bool subset(u32 part, u32 whole)
{
    return (part & ~whole) == 0;
}

} // namespace

long sys_capget(user_ptr<capability_header> header, user_ptr<capability_data> data)
{
    pid_t pid;
    if (int error = read_capability_header(header, pid))
        return error;
    // Negative pids name groups of tasks, which have no single answer to give.
    if (pid < 0)
        return -EINVAL;
    task* target = pid != 0 && pid != current->pid ? task_by_pid(pid) : current;
    if (!target)
        return -ESRCH;
    capability_data sets{target->caps_effective, target->caps_permitted, target->caps_inheritable};
    if (copy_to_user(data, &sets, sizeof sets))
        return -EFAULT;
    return 0;
}

long sys_capset(user_ptr<capability_header> header, user_ptr<const capability_data> data)
{
    pid_t pid;
    if (int error = read_capability_header(header, pid))
        return error;
    // Only pid 0 avoids this check; a task that names itself by its own pid needs the capability
    // too.
    if (pid != 0 && !capable(capability::setpcap))
        return -EPERM;
    capability_data wanted;
    if (copy_from_user(&wanted, data, sizeof wanted))
        return -EFAULT;

    task& self = *current;
    // For a negative pid this is the caller, so the limits below then come from its sets alone.
    task* target = pid > 0 && pid != self.pid ? task_by_pid(pid) : &self;
    if (!target)
        return -ESRCH;
    // Nothing may be granted that neither the caller is permitted nor the target already has. With
    // 0x6 permitted to the caller and 0x1 to the target, 0x7 passes and 0x8 fails. The effective
    // set must lie within the new permitted one.
    if (!subset(wanted.inheritable, self.caps_permitted | target->caps_inheritable) ||
        !subset(wanted.permitted, self.caps_permitted | target->caps_permitted) ||
        !subset(wanted.effective, wanted.permitted))
        return -EPERM;

    auto apply = [&](task& each) {
        each.caps_effective = wanted.effective;
        each.caps_inheritable = wanted.inheritable;
        each.caps_permitted = wanted.permitted;
    };
    if (pid >= 0) {
        apply(*target);
    } else {
        for (task& each : all_tasks) {
            // -1 means every task but the caller and init; any other negative number means the
            // group -pid, including the caller if it is a member. Finding no task still counts as
            // success.
            if (pid == -1 ? &each != &self && each.pid != init_pid : each.pgrp == -pid)
                apply(each);
        }
    }
    return 0;
}
