// Several users, each in a process of its own, make and remove names by a seeded plan on a second ext2
// volume; each answer must be what a model of the names predicts. The names of a user are its own, so the
// model does not depend on how the processes interleave, and the parent can replay all of them at the end.

#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/child.h>
#include <support/guest_calls.h>
#include <support/seeded.h>

namespace {

constexpr int users = 3;
constexpr int private_slots = 10;
constexpr int slots = private_slots + 4; // the last ones lie in the shared sticky directory
constexpr int steps = 300;

enum class kind : int { none, file, dir, link };

struct slot_state {
    kind what = kind::none;
    int inode = 0; // names of one inode share this
};

struct model {
    slot_state slot[slots];
    int next_inode = 1;
    seeded::congruential sequence;

    explicit model(int user) : sequence{0x1234u + 77u * user} {}

    u32 next(u32 limit) { return sequence.high(16) % limit; }
};

void name_of(int user, int slot, char (&text)[40])
{
    if (slot < private_slots)
        snprintf(text, sizeof text, "/mnt/u%d/n%d", user, slot);
    else
        snprintf(text, sizeof text, "/mnt/common/s%d_%d", user, slot);
}

bool is_dir(const slot_state& state)
{
    return state.what == kind::dir;
}

// One step of the plan: what the call should answer, and the model after it. With `perform` the call is
// made and compared.
bool step(model& names, int user, bool perform)
{
    int a = names.next(slots), b = names.next(slots);
    char first[40], second[40];
    name_of(user, a, first);
    name_of(user, b, second);
    slot_state& from = names.slot[a];
    slot_state& to = names.slot[b];
    long expected = 0, got = 0;
    switch (names.next(7)) {
    case 0:
        expected = from.what == kind::none ? 0 : -EEXIST;
        if (perform) {
            got = outcome(open(first, O_CREAT | O_EXCL | O_WRONLY, 0644));
            if (got >= 0)
                got = outcome(close(got));
        }
        if (!expected)
            from = {kind::file, names.next_inode++};
        break;
    case 1:
        expected = from.what == kind::none ? 0 : -EEXIST;
        if (perform)
            got = outcome(mkdir(first, 0755));
        if (!expected)
            from = {kind::dir, names.next_inode++};
        break;
    case 2:
        expected = from.what == kind::none ? -ENOENT : is_dir(from) ? -EISDIR : 0;
        if (perform)
            got = outcome(unlink(first));
        if (!expected)
            from = {};
        break;
    case 3:
        expected = from.what == kind::none ? -ENOENT : !is_dir(from) ? -ENOTDIR : 0;
        if (perform)
            got = outcome(rmdir(first));
        if (!expected)
            from = {};
        break;
    case 4:
        if (from.what == kind::none)
            expected = -ENOENT;
        else if (a == b || from.inode == to.inode || to.what == kind::none)
            expected = 0;
        else if (!is_dir(from))
            expected = is_dir(to) ? -EISDIR : 0;
        else
            expected = !is_dir(to) ? -ENOTDIR : 0;
        if (perform)
            got = outcome(rename(first, second));
        if (!expected && a != b && from.inode != to.inode) {
            to = from;
            from = {};
        }
        break;
    case 5:
        expected = from.what == kind::none ? 0 : -EEXIST;
        if (perform)
            got = outcome(symlink("somewhere", first));
        if (!expected)
            from = {kind::link, names.next_inode++};
        break;
    case 6:
        if (from.what != kind::file)
            return true; // links to directories and to links are other tests' business
        expected = to.what == kind::none ? 0 : -EEXIST;
        if (perform)
            got = outcome(link(first, second));
        if (!expected)
            to = from;
        break;
    }
    if (perform && got != expected) {
        NOTE(first, got);
        return false;
    }
    return true;
}

kind found_at(const char* path)
{
    stat_record record;
    if (lstat(path, &record) < 0)
        return kind::none;
    if (S_ISDIR(record.st_mode))
        return kind::dir;
    return S_ISLNK(record.st_mode) ? kind::link : kind::file;
}

void run_user(int user)
{
    CHECK_EQ(setuid(1000 + user), 0);
    umask(022);
    model names(user);
    int wrong = 0;
    for (int i = 0; i < steps; i++) {
        wrong += !step(names, user, true);
        if (i % 25 == user)
            sched_yield();
    }
    CHECK_EQ(wrong, 0);

    // Another user's directory is closed to this one.
    char other[40];
    snprintf(other, sizeof other, "/mnt/u%d/intruder", (user + 1) % users);
    CHECK_EQ(outcome(mkdir(other, 0755)), -EACCES);
    CHECK_EQ(outcome(unlink("/mnt/common/root_file")), -EPERM);
}

} // namespace

int main(int, char**, char**)
{
    CHECK_EQ(mount("/dev/hda", "/mnt", "ext2", MS_MGC_VAL, nullptr), 0);
    CHECK_EQ(mkdir("/mnt/common", 01777), 0);
    CHECK_EQ(chmod("/mnt/common", 01777), 0);
    int fd = open("/mnt/common/root_file", O_CREAT | O_WRONLY, 0644);
    CHECK_GE(fd, 0);
    close(fd);
    for (int user = 0; user < users; user++) {
        char dir[24];
        snprintf(dir, sizeof dir, "/mnt/u%d", user);
        CHECK_EQ(mkdir(dir, 0755), 0);
        CHECK_EQ(chown(dir, 1000 + user, 0), 0);
    }

    pid_t children[users];
    for (int user = 0; user < users; user++) {
        children[user] = fork();
        if (children[user] == 0) {
            run_user(user);
            _exit(0);
        }
        CHECK_GT(children[user], 0);
    }
    for (pid_t child : children) {
        wait_for_clean_exit(child);
    }

    // The names as the models left them, and nothing else.
    for (int user = 0; user < users; user++) {
        model names(user);
        for (int i = 0; i < steps; i++)
            step(names, user, false);
        for (int slot = 0; slot < slots; slot++) {
            char name[40];
            name_of(user, slot, name);
            CHECK_EQ(found_at(name), names.slot[slot].what);
        }
    }
    sync();
    CHECK_EQ(umount("/mnt"), 0);
    checks_done();
    for (;;)
        pause();
}
