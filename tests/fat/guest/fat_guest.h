// What the FAT guest programs share: the volume of the second drive mounted on /mnt, and looks at its files
// and directories.
#pragma once

#include <kavro/abi/dirent.h>
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

namespace fat_guest {

inline int mount_with(const char* options)
{
    static char page[4096];
    strcpy(page, options);
    return mount("/dev/hda", "/mnt", "vfat", MS_MGC_VAL, page);
}

// Whether the file holds just the text; notes what it holds when not.
inline bool holds(const char* path, const char* contents)
{
    static char buffer[512];
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        NOTE(path, errno);
        return false;
    }
    ssize_t length = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    buffer[length > 0 ? length : 0] = 0;
    if (strcmp(buffer, contents) != 0) {
        NOTE(path);
        NOTE(buffer);
        return false;
    }
    return true;
}

// How many times the directory lists the name; -1 when it does not open.
inline int count_listed(const char* dir, const char* name)
{
    static char buffer[4096];
    int fd = open(dir, O_RDONLY);
    if (fd < 0)
        return -1;
    int found = 0, length;
    while ((length = getdents(fd, reinterpret_cast<dirent_record*>(buffer), sizeof buffer)) > 0) {
        for (int at = 0; at < length;) {
            auto* record = reinterpret_cast<dirent_record*>(buffer + at);
            found += strcmp(record->d_name, name) == 0;
            at += record->d_reclen;
        }
    }
    close(fd);
    return found;
}

// Whether the directory lists the name; notes the name when not.
inline bool lists(const char* dir, const char* name)
{
    bool found = count_listed(dir, name) > 0;
    if (!found)
        NOTE(name);
    return found;
}

} // namespace fat_guest
