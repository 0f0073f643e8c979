// Names that end in "." or "..", given to rmdir and rename on the root's ext2 and on a VFAT volume on
// /dev/hda: each is refused with EINVAL and every directory stays where it was. The same calls with the
// directories' own names then work.
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

namespace {

bool exists(const char* path)
{
    stat_record status;
    return stat(path, &status) == 0;
}

enum class call { rmdir, rename };

struct refused_name {
    call what;
    const char* from;
    const char* to; // for a rename
};

// From inside base/v/w, which is empty. "e" is an empty directory that a rename might replace.
const refused_name refused[] = {
    {call::rmdir, "../../a/c/.", nullptr},
    {call::rmdir, "../../a/c/..", nullptr},
    {call::rmdir, "../../a/c/./", nullptr},
    {call::rmdir, ".", nullptr},
    {call::rmdir, "..", nullptr},
    {call::rename, "../../a/d/.", "../../a/x"},
    {call::rename, "../../a/d/..", "../../z"},
    {call::rename, ".", "../v2"},
    {call::rename, "..", "../../v2"},
    {call::rename, "../../b", "../../e/."},
    {call::rename, "../../b", "../../e/.."},
    {call::rename, "../../b", "."},
};

void try_on(const char* base)
{
    char path[64];
    const char* made[] = {"", "/a", "/a/c", "/a/d", "/b", "/e", "/v", "/v/w"};
    for (const char* each : made) {
        snprintf(path, sizeof path, "%s%s", base, each);
        CHECK(mkdir(path, 0755) == 0 || errno == EEXIST);
    }
    snprintf(path, sizeof path, "%s/v/w", base);
    CHECK_EQ(chdir(path), 0);

    for (const refused_name& each : refused) {
        long got = each.what == call::rmdir ? outcome(rmdir(each.from)) : outcome(rename(each.from, each.to));
        if (!CHECK_EQ(got, -EINVAL)) {
            NOTE(base);
            NOTE(each.from);
        }
    }
    for (const char* each : made) {
        snprintf(path, sizeof path, "%s%s", base, each);
        if (!CHECK(exists(path)))
            NOTE(path);
    }
    const char* never_made[] = {"/a/x", "/z", "/v2"};
    for (const char* never : never_made) {
        snprintf(path, sizeof path, "%s%s", base, never);
        if (!CHECK(!exists(path)))
            NOTE(path);
    }

    // The directories' own names, with a trailing slash where one may stand.
    CHECK_EQ(outcome(rmdir("../../a/c/")), 0);
    CHECK_EQ(outcome(rename("../../a/d", "../../a/x")), 0);
    CHECK_EQ(outcome(rename("../../b", "../../e")), 0);
    CHECK_EQ(chdir("/"), 0);
    snprintf(path, sizeof path, "%s/a/x", base);
    CHECK(exists(path));
    snprintf(path, sizeof path, "%s/b", base);
    CHECK(!exists(path));
}

} // namespace

int main(int, char**, char**)
{
    try_on("/names");
    CHECK_EQ(mount("/dev/hda", "/mnt", "vfat", MS_MGC_VAL, nullptr), 0);
    try_on("/mnt/names");
    CHECK_EQ(umount("/mnt"), 0);
    sync();
    checks_done();
    for (;;)
        pause();
}
