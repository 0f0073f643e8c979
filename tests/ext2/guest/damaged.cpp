// Meets one kind of damage that the scenario put on the volume, and then tries to write elsewhere.
//
// The first argument names the damage, the second the error policy in force. A third gives the policy
// as a mount option, which then holds over the volume's own. What the damaged operation gives does not
// depend on the policy; whether the volume may still be written does.
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

// The result of a call: 0, or the negative error number.
long error_of(long result)
{
    return result < 0 ? -errno : 0;
}

long meet_damage(const char* damage)
{
    char text[128];
    if (strcmp(damage, "bad_entry_length") == 0) {
        stat_record status;
        return error_of(stat("/d2/anything", &status));
    }
    if (strcmp(damage, "pointer_past_the_volume") == 0)
        return error_of(unlink("/d/f"));
    if (strcmp(damage, "pointer_to_the_super_block") == 0)
        return error_of(truncate("/d/big", 0));
    if (strcmp(damage, "fast_link_without_end") == 0)
        return error_of(readlink("/d/link", text, sizeof(text)));
    if (strcmp(damage, "directory_far_past_its_blocks") == 0) {
        int fd = open("/d2", O_RDONLY);
        alignas(8) char entries[1024];
        long result;
        while ((result = getdents(fd, reinterpret_cast<dirent_record*>(entries), sizeof entries)) > 0) {
        }
        close(fd);
        // A name that the first block lacks is looked for no further than the hole.
        stat_record status;
        CHECK_EQ(error_of(stat("/d2/missing", &status)), -EIO);
        return error_of(result);
    }
    if (strcmp(damage, "bad_entry_in_a_directory_to_remove") == 0) {
        // What the unreadable entry names may be in use, so the directory stays.
        long result = error_of(rmdir("/d3"));
        stat_record status;
        CHECK_EQ(error_of(stat("/d3", &status)), 0);
        return result;
    }
    if (strcmp(damage, "too_new_revision") == 0)
        return error_of(mount("/dev/root", "/", "ext2", MS_MGC_VAL | MS_REMOUNT, nullptr));
    NOTE(damage);
    return 1;
}

long expected_from(const char* damage)
{
    if (strcmp(damage, "bad_entry_length") == 0 || strcmp(damage, "fast_link_without_end") == 0 ||
        strcmp(damage, "directory_far_past_its_blocks") == 0 ||
        strcmp(damage, "bad_entry_in_a_directory_to_remove") == 0)
        return -EIO;
    if (strcmp(damage, "too_new_revision") == 0)
        return -EROFS;
    return 0;
}

} // namespace

int main(int argc, char** argv, char**)
{
    if (!CHECK(argc == 3 || argc == 4)) {
        checks_done(1);
        for (;;)
            pause();
    }
    const char* damage = argv[1];
    const char* policy = argv[2];
    if (argc == 4) {
        static char options[32] = "errors=";
        strcat(options, argv[3]);
        CHECK_EQ(mount("/dev/root", "/", "ext2", MS_MGC_VAL | MS_REMOUNT, options), 0);
    }
    CHECK_EQ(meet_damage(damage), expected_from(damage));

    // Only "continue" leaves the volume writable after an error.
    int fd = open("/after", O_WRONLY | O_CREAT, 0644);
    if (strcmp(policy, "continue") == 0) {
        CHECK_GE(fd, 0);
        CHECK_EQ(write(fd, "still here", 10), 10);
        close(fd);
    } else {
        CHECK_EQ(fd, -1);
        CHECK_EQ(errno, EROFS);
    }
    sync();
    checks_done();
    for (;;)
        pause();
}
