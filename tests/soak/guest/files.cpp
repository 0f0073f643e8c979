// Damaged inputs: ext2 and FAT volumes with bytes changed are mounted, walked and written; partition tables
// with bytes changed are read again; programs with bytes changed are run. Each may fail, none may harm the
// kernel.
//
// The pristine volumes and program come from the scenario in /soak. A volume goes to the first RAM disk and
// a partition table to the start of the second drive. A volume's error policy is never left at "panic",
// which would rightly stop the whole campaign.
#include "campaign.h"

#include <kavro/abi/block.h>
#include <kavro/abi/mount.h>

namespace {

constexpr u32 volume_size = 256 * 1024;
constexpr u32 program_limit = 256 * 1024;
constexpr u32 sector_size = 512;
constexpr long program_seconds = 2;
constexpr int walk_depth = 6;
constexpr int walk_entries = 48;

char pristine_ext2[volume_size];
char pristine_fat[volume_size];
char pristine_program[program_limit];
long program_size;
char image[volume_size];

long load(const char* path, char* into, long limit)
{
    int fd = open(path, O_RDONLY);
    if (!CHECK_GE(fd, 0))
        return 0;
    long total = 0;
    for (long got; total < limit && (got = read(fd, into + total, limit - total)) > 0;)
        total += got;
    close(fd);
    return total;
}

bool store(const char* path, const char* bytes, long length, unsigned flags = 0)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | flags, 0755);
    if (fd < 0)
        return false;
    long written = 0;
    for (long put; written < length && (put = write(fd, bytes + written, length - written)) > 0;)
        written += put;
    close(fd);
    return written == length;
}

// Changes a few bytes, mostly where the structures are: `dense` bytes at the start hold them.
void mutate(soak::generator& random, char* bytes, u32 length, u32 dense)
{
    u32 changes = 1 + random.below(24);
    for (u32 i = 0; i < changes; i++) {
        u32 at = random.one_in(4) ? random.below(length) : random.below(dense < length ? dense : length);
        switch (random.below(4)) {
        case 0:
            bytes[at] = static_cast<char>(random.next());
            break;
        case 1:
            bytes[at] ^= static_cast<char>(1 << random.below(8));
            break;
        case 2:
            bytes[at] = static_cast<char>(random.one_in(2) ? 0 : 0xff);
            break;
        default:
            for (u32 j = 0; j < 4 && at + j < length; j++)
                bytes[at + j] = static_cast<char>(random.one_in(2) ? 0xff : 0x7f);
        }
    }
}

// What a program may do with a mounted volume: everything, without caring what fails.
void walk(const char* folder, int depth, soak::generator& random)
{
    int fd = open(folder, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return;
    alignas(8) char entries[1024];
    int seen = 0;
    for (int length; seen < walk_entries && (length = getdents(fd, reinterpret_cast<dirent_record*>(entries),
                                                               sizeof entries)) > 0;) {
        for (int at = 0; at < length && seen < walk_entries; seen++) {
            auto* entry = reinterpret_cast<dirent_record*>(entries + at);
            if (entry->d_reclen == 0)
                break;
            at += entry->d_reclen;
            if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, ".."))
                continue;
            char path[256];
            snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
            stat_record status;
            if (lstat(path, &status) < 0)
                continue;
            if (S_ISDIR(status.st_mode) && depth < walk_depth) {
                walk(path, depth + 1, random);
            } else if (S_ISLNK(status.st_mode)) {
                char target[128];
                if (readlink(path, target, sizeof target) >= 0)
                    stat(path, &status);
            } else if (S_ISREG(status.st_mode)) {
                int file = open(path, random.one_in(3) ? O_RDWR : O_RDONLY);
                char block[1024];
                for (int i = 0; file >= 0 && i < 16 && read(file, block, sizeof block) > 0; i++) {
                }
                if (file >= 0 && random.one_in(3)) {
                    lseek(file, random.below(64 * 1024), SEEK_SET);
                    write(file, block, sizeof block);
                    ftruncate(file, random.below(32 * 1024));
                }
                close(file);
                if (random.one_in(8))
                    unlink(path);
            }
        }
    }
    close(fd);
}

void write_into(const char* folder, soak::generator& random)
{
    char path[128], other[128];
    snprintf(path, sizeof path, "%s/new%u", folder, random.below(4));
    snprintf(other, sizeof other, "%s/dir%u", folder, random.below(4));
    int fd = open(path, O_CREAT | O_RDWR, 0644);
    char block[4096];
    memset(block, 'w', sizeof block);
    for (int i = 0; fd >= 0 && i < 8; i++)
        write(fd, block, sizeof block);
    close(fd);
    mkdir(other, 0755);
    char inner[160];
    snprintf(inner, sizeof inner, "%s/inner", other);
    rename(path, inner);
    symlink(inner, path);
    link(inner, path);
    rmdir(other);
    sync();
}

void try_volume(soak::generator& random, const char* pristine, const char* type, u32 dense)
{
    memcpy(image, pristine, volume_size);
    mutate(random, image, volume_size, dense);
    if (type[0] == 'e') {
        // The error policy lives at byte 60 of the super block, which starts at 1024.
        constexpr u32 policy_at = 1024 + 60;
        constexpr u16 continue_on_errors = 1, remount_on_errors = 2;
        u16 policy = random.one_in(2) ? continue_on_errors : remount_on_errors;
        memcpy(image + policy_at, &policy, sizeof policy);
    }
    if (!CHECK(store("/dev/ram0", image, volume_size)))
        return;
    u32 flags = random.one_in(4) ? MS_RDONLY : 0;
    if (mount("/dev/ram0", "/mnt/v", type, MS_MGC_VAL | flags, nullptr) < 0)
        return;
    walk("/mnt/v", 0, random);
    if (!(flags & MS_RDONLY))
        write_into("/mnt/v", random);
    walk("/mnt/v", 0, random);
    CHECK_EQ(umount("/mnt/v"), 0);
}

// A table of four entries at the end of the first sector, and a chain of extended tables behind it.
void try_partitions(soak::generator& random)
{
    constexpr u32 table_at = 446, entry_size = 16, signature_at = 510;
    constexpr u8 types[] = {0x83, 0x05, 0x0f, 0x85, 0x06, 0x0b, 0x82, 0x00, 0xee, 0x11};
    constexpr u32 sectors = 64;
    char* disk = image;
    memset(disk, 0, sectors * sector_size);
    for (u32 sector = 0; sector < sectors; sector += 1 + random.below(8)) {
        char* record = disk + sector * sector_size;
        for (u32 i = 0; i < 4; i++) {
            char* entry = record + table_at + i * entry_size;
            entry[0] = static_cast<char>(random.one_in(4) ? 0x80 : 0);
            entry[4] = static_cast<char>(random.pick(types));
            u32 start = random.one_in(3) ? random.next() : random.below(sectors * 2);
            u32 length = random.one_in(3) ? random.next() : random.below(8192);
            memcpy(entry + 8, &start, sizeof start);
            memcpy(entry + 12, &length, sizeof length);
        }
        record[signature_at] = 0x55;
        record[signature_at + 1] = static_cast<char>(0xaa);
    }
    mutate(random, disk, sectors * sector_size, sector_size);
    int fd = open("/dev/hda", O_RDWR);
    if (!CHECK_GE(fd, 0))
        return;
    CHECK_EQ(write(fd, disk, sectors * sector_size), static_cast<long>(sectors * sector_size));
    fsync(fd);
    ioctl(fd, BLKRRPART, 0);
    close(fd);
    char name[16], block[1024];
    for (int partition = 1; partition <= 8; partition++) {
        snprintf(name, sizeof name, "/dev/hda%d", partition);
        int part = open(name, O_RDONLY);
        if (part < 0)
            continue;
        long size = 0;
        ioctl(part, BLKGETSIZE, reinterpret_cast<long>(&size));
        read(part, block, sizeof block);
        lseek(part, size > 2 ? (size - 2) * sector_size : 0, SEEK_SET);
        read(part, block, sizeof block);
        close(part);
    }
}

long seconds_now()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return now.tv_sec;
}

void try_program(soak::generator& random)
{
    memcpy(image, pristine_program, program_size);
    mutate(random, image, static_cast<u32>(program_size), sector_size);
    if (!CHECK(store("/tmp/program", image, program_size)))
        return;
    pid_t child = fork();
    if (child == 0) {
        char name[] = "program";
        char* arguments[] = {name, nullptr};
        char* environment[] = {nullptr};
        execve("/tmp/program", arguments, environment);
        _exit(127);
    }
    long started = seconds_now();
    int status;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (seconds_now() - started > program_seconds)
            kill(child, SIGKILL);
        timespec pause = {0, 10'000'000};
        nanosleep(&pause, nullptr);
    }
    unlink("/tmp/program");
}

} // namespace

int main(int, char**, char**)
{
    soak::settings wanted = soak::read_settings();
    CHECK_EQ(load("/soak/pristine.ext2", pristine_ext2, volume_size), static_cast<long>(volume_size));
    CHECK_EQ(load("/soak/pristine.fat", pristine_fat, volume_size), static_cast<long>(volume_size));
    program_size = load("/soak/program", pristine_program, program_limit);
    CHECK_GT(program_size, 0);
    mkdir("/mnt/v", 0755);

    soak::generator random(wanted.seed);
    constexpr u32 ext2_metadata = 32 * 1024, fat_metadata = 16 * 1024;
    long tried = 0;
    for (; tried < wanted.count; tried++) {
        NOTE("input", tried);
        switch (tried % 4) {
        case 0:
            try_volume(random, pristine_ext2, "ext2", ext2_metadata);
            break;
        case 1:
            try_volume(random, pristine_fat, "vfat", fat_metadata);
            break;
        case 2:
            try_partitions(random);
            break;
        default:
            try_program(random);
        }
    }
    NOTE("inputs tried", tried);
    checks_done();
    return 0;
}
