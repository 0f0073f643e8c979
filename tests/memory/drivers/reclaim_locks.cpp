// Reclaim beside the locks that its callers hold. A writer holds a locked page of a file whose inode is dirty
// while it copies from a program's memory, which may have to come back from swap: it then reclaims with the
// page held. Shrinking the inode cache, and writing that inode back, must not wait for that page, and what
// the page holds reaches the disk once the writer lets go of it. A file system that allocates while it
// writes an inode back reclaims with that inode locked, and must not wait for itself.
//
// The checks run in a thread of their own once the root volume is mounted.
#include <asm/page.h>
#include <kavro/abi/fcntl.h>
#include <kavro/abi/time.h>
#include <kavro/core/initcall.h>
#include <kavro/core/sched.h>
#include <kavro/lib/string.h>
#include <kavro/memory/page_cache.h>
#include <kavro/vfs/buffer.h>
#include <kavro/vfs/file.h>
#include <kavro/vfs/files_table.h>
#include <kavro/vfs/inode.h>
#include <support/check.h>

namespace {

// Gives the page of the file its blocks and the byte, as a write would; the page stays locked.
ref<page> fill_page(file& opened, u32 index, char byte)
{
    page_mapping& mapping = *inode_of(opened).i_mapping;
    ref<page> target = grab_cache_page(mapping, index);
    if (!CHECK(target))
        return nullptr;
    CHECK_EQ(mapping.a_ops->prepare_write(&opened, *target, 0, PAGE_SIZE), 0);
    memset(target->vaddr, byte, PAGE_SIZE);
    return target;
}

void commit(file& opened, page& locked)
{
    CHECK_EQ(inode_of(opened).i_mapping->a_ops->commit_write(&opened, locked, 0, PAGE_SIZE), 0);
    page_unlock(locked);
}

int reclaim_beside_a_locked_page(void*)
{
    // The root is mounted once the initcalls are over.
    while (!current->fs->root)
        sleep_ticks(HZ / 10);

    result<ref<file>> found = filp_open("/written", O_CREAT | O_RDWR, 0644);
    if (!CHECK(found)) {
        checks_done(1);
        return 0;
    }
    ref<file> opened = found.take();
    inode& node = inode_of(*opened);
    if (ref<page> first = fill_page(*opened, 0, 'a'))
        commit(*opened, *first);

    ref<page> held = fill_page(*opened, 1, 'b');
    if (!held) {
        checks_done(1);
        return 0;
    }
    CHECK(node.i_state.has(inode_state::dirty));
    for (int priority = 6; priority >= 0; priority--)
        icache_shrink_for_memory(priority);
    NOTE("the inode cache was shrunk with the page held");
    mark_inode_dirty(node);
    node.i_state.set(inode_state::locked);
    icache_shrink_for_memory(0);
    node.i_state.clear(inode_state::locked);
    wake_queue(node.i_wait);
    NOTE("the inode cache was shrunk by the inode's own write-back");
    write_inode_now(node);
    NOTE("the inode was written back with the page held");
    commit(*opened, *held);

    CHECK_EQ(opened->f_op->fsync(*opened, *opened->f_dentry), 0);
    CHECK_EQ(node.i_size, 2 * PAGE_SIZE);
    dev_t device = node.i_dev;
    opened.reset(); // which gives back the blocks that the file had in hand
    CHECK_EQ(fsync_dev(device), 0);
    checks_done();
    return 0;
}

void start_checks()
{
    CHECK_GT(kernel_thread(reclaim_beside_a_locked_page, nullptr, CLONE_FS | CLONE_FILES), 0);
}
INITCALL(start_checks);

} // namespace
