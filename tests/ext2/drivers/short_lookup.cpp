// A name looked up while memory is short: the caller is told of the shortage, and the name is found once
// memory is back. The directory's block stays cached throughout. The kernel's own lookup of one name is
// given the room of one dentry just before it, so only the inode is short; a program's lookup also needs
// a page for the path.
//
// The checks run in a thread of their own once the root, an ext2 volume, is mounted. The inodes held to
// keep the cache empty are plain pointers: an object with a destructor at file or function scope asks
// for a run-time library that the kernel does not have.

#include <asm/uaccess.h>
#include <kavro/abi/errno.h>
#include <kavro/abi/sched.h>
#include <kavro/core/initcall.h>
#include <kavro/core/sched.h>
#include <kavro/core/task.h>
#include <kavro/vfs/buffer.h>
#include <kavro/vfs/dentry.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/inode.h>
#include <kavro/vfs/namei.h>
#include <kavro/vfs/superblock.h>
#include <support/check.h>
#include <support/short_memory.h>

namespace {

constexpr size_t most_spare_inodes = 512;

constinit inode* spare[most_spare_inodes];

user_ptr<const char> text(const char* words)
{
    return as_user_ptr(words);
}

// How many it took before the inode cache ran dry.
size_t take_spare_inodes()
{
    size_t spares = 0;
    while (spares < most_spare_inodes && (spare[spares] = get_empty_inode().detach()))
        spares++;
    return spares;
}

void give_back_spare_inodes(size_t spares)
{
    for (size_t i = 0; i < spares; i++)
        ref<inode> dropped = adopt_ref(exchange(spare[i], nullptr));
}

void look_up_without_inodes()
{
    result<ref<dentry>> root = namei(text("/"));
    if (!CHECK(root && root.get() && root->d_inode))
        return;
    inode& dir = *root->d_inode;
    CHECK(namei(text("/neighbour")));
    ref<buffer_head> dir_block = bread(dir.i_dev, bmap(dir, 0), dir.i_sb->s_blocksize);
    CHECK(dir_block);
    ref<dentry> room = d_alloc(root.get(), {"room", 4, name_hash("room", 4)});
    CHECK(room);

    short_memory::taken taken = short_memory::take_all(0);
    size_t spares = take_spare_inodes();
    CHECK_LT(spares, most_spare_inodes);
    room.reset();
    result<ref<dentry>> short_of_inodes = lookup_one("untouched", share_ref(root.get()));
    CHECK_EQ(short_of_inodes.error(), -ENOMEM);
    result<ref<dentry>> short_of_memory = namei(text("/untouched"));
    CHECK_EQ(short_of_memory.error(), -ENOMEM);
    give_back_spare_inodes(spares);
    short_memory::give_back(taken);

    result<ref<dentry>> found = namei(text("/untouched"));
    CHECK(found && found.get() && found->d_inode && S_ISREG(found->d_inode->i_mode));
}

int run_lookup_checks(void*)
{
    while (!current->fs->root)
        sleep_ticks(1, task_state::interruptible);
    kernel_access_guard kernel_arguments;
    look_up_without_inodes();
    checks_done();
    for (;;)
        sleep_ticks(1000, task_state::interruptible);
}

void start_lookup_checks()
{
    CHECK_GT(kernel_thread(run_lookup_checks, nullptr, CLONE_FS), 0);
}

} // namespace

INITCALL(start_lookup_checks);
