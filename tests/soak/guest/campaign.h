// What the campaigns' guest programs share: the settings that the scenario leaves in /etc/soak and
// /etc/volume, the mount of that volume, a generator of numbers that every campaign draws from, and tree
// removal.
#pragma once

#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>

namespace soak {

// "SEED COUNT WORKERS", as the scenario wrote them.
struct settings {
    u64 seed = 1;
    long count = 100;
    long workers = 1;
};

inline settings read_settings()
{
    settings wanted;
    char text[128] = {};
    int fd = open("/etc/soak", O_RDONLY);
    if (!CHECK_GE(fd, 0))
        return wanted;
    CHECK_GT(read(fd, text, sizeof text - 1), 0);
    close(fd);
    char* next = text;
    wanted.seed = strtoull(next, &next, 10);
    wanted.count = strtol(next, &next, 10);
    wanted.workers = strtol(next, &next, 10);
    return wanted;
}

// The type of the volume on the second drive, as the scenario wrote it in /etc/volume.
struct volume_type {
    char name[16] = {};
};

inline volume_type read_volume_type()
{
    volume_type type;
    int fd = open("/etc/volume", O_RDONLY);
    if (!CHECK_GE(fd, 0))
        return type;
    CHECK_GT(read(fd, type.name, sizeof type.name - 1), 0);
    close(fd);
    for (char& c : type.name)
        if (c == '\n')
            c = 0;
    return type;
}

// Mounts the second drive's volume on the folder; a volume that will not mount ends the campaign there,
// with the checks done.
inline void mount_volume(const volume_type& type, const char* folder)
{
    mkdir(folder, 0755);
    if (!CHECK_EQ(mount("/dev/hda", folder, type.name, MS_MGC_VAL, nullptr), 0)) {
        checks_done();
        for (;;)
            pause();
    }
}

// A small, fast generator; the same seed gives the same campaign.
class generator {
public:
    explicit generator(u64 seed) : state_(seed * 0x9e3779b97f4a7c15ull + 0x2545f4914f6cdd1dull) {}

    u32 next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<u32>(state_ >> 16);
    }
    u32 below(u32 limit) { return limit ? next() % limit : 0; }
    bool one_in(u32 odds) { return below(odds) == 0; }

    template <typename T, size_t N>
    const T& pick(const T (&table)[N])
    {
        return table[below(N)];
    }

    void fill(void* where, size_t length)
    {
        u8* bytes = static_cast<u8*>(where);
        for (size_t i = 0; i < length; i++)
            bytes[i] = static_cast<u8>(next());
    }

private:
    u64 state_;
};

// Removes a tree that hostile programs may have left in any shape: modes are no obstacle to the superuser,
// and names may hold any byte.
// Calls `visit` with the name of each entry of the open directory but "." and "..": what the last read of
// the directory gave, 0 at its end.
template <typename Visit>
long for_each_entry(int fd, Visit visit)
{
    alignas(8) char entries[1024];
    long length;
    while ((length = getdents(fd, reinterpret_cast<dirent_record*>(entries), sizeof entries)) > 0) {
        for (long at = 0; at < length;) {
            auto* entry = reinterpret_cast<dirent_record*>(entries + at);
            at += entry->d_reclen;
            if (strcmp(entry->d_name, ".") && strcmp(entry->d_name, ".."))
                visit(entry->d_name);
        }
    }
    return length;
}

inline void remove_tree(const char* path)
{
    stat_record status;
    if (lstat(path, &status) < 0)
        return;
    if (!S_ISDIR(status.st_mode)) {
        unlink(path);
        return;
    }
    chmod(path, 0700);
    int fd = open(path, O_RDONLY | O_DIRECTORY);
    // A second pass finds what the first could not see while it removed.
    for (int pass = 0; fd >= 0 && pass < 2; pass++) {
        lseek(fd, 0, SEEK_SET);
        for_each_entry(fd, [&](const char* name) {
            size_t room = strlen(path) + strlen(name) + 2;
            char* inner = static_cast<char*>(malloc(room));
            snprintf(inner, room, "%s/%s", path, name);
            remove_tree(inner);
            free(inner);
        });
    }
    if (fd >= 0)
        close(fd);
    rmdir(path);
}

} // namespace soak
