// A FAT16 volume mounted with device blocks of 1024 bytes, its table read while every free page and every
// small allocation is taken. Each 512-byte sector of such a volume is a wrapper around the device block
// that holds it: a wrapper that cannot be had yet is waited for like the block itself, so the reads give
// the table's entries, and the volume stays writable.
//
// The checks run in a thread of their own once the root is mounted; a second thread reads the table, so
// that the first can give the memory back.

#include "../../../kernel/filesystems/fat/fat.h"

#include <asm/uaccess.h>
#include <kavro/abi/errno.h>
#include <kavro/abi/mount.h>
#include <kavro/abi/sched.h>
#include <kavro/core/initcall.h>
#include <kavro/core/sched.h>
#include <kavro/core/signal.h>
#include <kavro/core/task.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/namei.h>
#include <kavro/vfs/superblock.h>
#include <kavro/vfs/syscalls.h>
#include <support/check.h>
#include <support/short_memory.h>
#include <vfs/mount_internal.h>

namespace {

constexpr dev_t fat_device = make_dev(3, 0); // hda
constexpr u32 clusters_read = 256;
constexpr u32 pinned_blocks = 2; // of 1024 bytes, holding the first entries of the table

struct table_reader {
    superblock* sb = nullptr;
    int entries[clusters_read] = {};
    volatile bool go = false;
    volatile bool done = false;
};

void read_entries(table_reader& reader)
{
    for (u32 i = 0; i < clusters_read; i++)
        reader.entries[i] = fat_access(*reader.sb, 2 + i, -1);
}

int read_table_when_told(void* argument)
{
    auto& reader = *static_cast<table_reader*>(argument);
    while (!reader.go)
        sleep_ticks(1);
    read_entries(reader);
    reader.done = true;
    return 0;
}

user_ptr<const char> text(const char* words)
{
    return as_user_ptr(words);
}

// The reader has SIGKILL pending before it starts, and finds no memory: neither may end a read.
void read_table_without_memory(superblock& sb, const table_reader& before)
{
    // The blocks of the table stay cached while reclaim takes everything else.
    const fat_volume& volume = fat_sb(sb);
    ref<buffer_head> table_blocks[pinned_blocks];
    for (u32 i = 0; i < pinned_blocks; i++)
        table_blocks[i] = bread(fat_device, volume.fat_start / 2 + i, 1024);
    CHECK(table_blocks[pinned_blocks - 1]);

    static table_reader reader;
    reader.sb = &sb;
    pid_t pid = kernel_thread(read_table_when_told, &reader, CLONE_FS);
    CHECK_GT(pid, 0);
    if (task* waiting = task_by_pid(pid))
        CHECK_EQ(send_sig(SIGKILL, *waiting, true), 0);
    short_memory::taken taken = short_memory::take_all(sizeof(buffer_head));
    CHECK(kmalloc(sizeof(buffer_head), MEM_ATOMIC) == nullptr);
    reader.go = true;
    sleep_ticks(20);
    CHECK(!is_read_only_volume(sb));
    short_memory::give_back(taken);
    for (int tick = 0; tick < 100 && !reader.done; tick++)
        sleep_ticks(1);
    CHECK(reader.done);
    u32 differing = 0;
    for (u32 i = 0; i < clusters_read; i++)
        differing += reader.entries[i] != before.entries[i];
    CHECK_EQ(differing, 0u);
}

int run_shortage_checks(void*)
{
    while (!current->fs->root)
        sleep_ticks(1, task_state::interruptible);
    kernel_access_guard kernel_arguments;
    long made = sys_mkdir(text("/mnt"), 0755);
    CHECK(made == 0 || made == -EEXIST);
    result<ref<dentry>> device = namei(text("/dev/hda"));
    static char options[] = "blocksize=1024";
    if (!CHECK(device && device.get() && device->d_inode->i_bdev) ||
        !CHECK_EQ(mount_device(device->d_inode->i_bdev, text("/dev/hda"), text("/mnt"), "vfat", 0, options),
                  0)) {
        checks_done();
        return 0;
    }
    superblock* sb = get_super(fat_device);
    CHECK(sb && fat_sb(*sb).cvf_format == &big_blocks_format);

    // With memory at hand, the entries as they are; every block of the table is then cached.
    static table_reader before;
    before.sb = sb;
    read_entries(before);
    u32 errors = 0;
    for (int entry : before.entries)
        errors += entry < 0;
    CHECK_EQ(errors, 0u);

    read_table_without_memory(*sb, before);
    CHECK(!is_read_only_volume(*sb));
    CHECK_EQ(sys_umount(text("/mnt")), 0);
    checks_done();
    for (;;)
        sleep_ticks(1000, task_state::interruptible);
}

void start_shortage_checks()
{
    CHECK_GT(kernel_thread(run_shortage_checks, nullptr, CLONE_FS), 0);
}

} // namespace

INITCALL(start_shortage_checks);
