// The inode cache: inodes hashed by volume and number, on the list of their use.
//
// Each inode is on one list: in use (clean, referenced), unused (clean, no references, newest first), its
// volume's dirty list, or a private list while it is being freed. The lists, chains and counts change only
// between sleeps. An inode is marked locked while its file system reads or writes it; others wait on
// `i_wait`.

#include "names.h"

#include <kavro/core/log.h>
#include <kavro/memory/page_cache.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/superblock.h>

int icache_unused_count;
ino_t last_inode_number;

namespace {

constexpr unsigned icache_bucket_count = 16384;

using inode_chain = hash_chain<inode, &inode::i_hash>;

inode_chain icache_buckets[icache_bucket_count];
inode_chain icache_anon_chain;
constinit inode_list icache_in_use_list;
constinit inode_list icache_unused_list;
ino_t iunique_counter;
kmem_cache* inode_cache;

inode_chain& chain_of(const superblock* sb, ino_t number)
{
    if (!sb)
        return icache_anon_chain;
    u32 mixed = reinterpret_cast<uintptr_t>(sb) | number;
    return icache_buckets[(mixed + (mixed >> 14) + (mixed >> 28)) & (icache_bucket_count - 1)];
}

bool is_inode_hashed(const inode& node)
{
    return node.i_hash.linked();
}

inode* find_inode(superblock& sb, ino_t number, inode_chain& chain, inode_matcher matcher, void* data)
{
    for (inode& node : chain)
        if (node.i_sb == &sb && node.i_ino == number && (!matcher || matcher(node, number, data)))
            return &node;
    return nullptr;
}

void wait_for_inode_unlock(inode& node)
{
    wait_until(node.i_wait, [&] { return !node.i_state.has(inode_state::locked); });
}

// A reference on a cached inode, which may have had none.
void take_reference(inode& node)
{
    if (++node.i_count != 1)
        return;
    if (!node.i_state.has(inode_state::dirty))
        icache_in_use_list.move_to_front(node);
    icache_unused_count--;
}

void construct_inode(void* object, kmem_cache&, flags<ctor_flag> how)
{
    if (how.has(ctor_flag::construct))
        construct<inode>(object);
}

// What every inode starts with when it is handed out, whatever it was before.
void reset_inode_fields(inode& node)
{
    node.i_fs_info.clear();
    node.i_op = &empty_inode_operations;
    node.i_fop = &empty_file_operations;
    node.i_mode = 0;
    node.i_size = 0;
    node.i_is_socket = false;
    node.i_nlink = 1;
    node.i_uid = 0;
    node.i_gid = 0;
    node.i_rdev = 0;
    node.i_atime = node.i_mtime = node.i_ctime = 0;
    node.i_blksize = 0;
    node.i_blocks = 0;
    node.i_version = 0;
    node.i_writecount = 0;
    node.i_gen_number = 0;
    node.i_attr_bits = {};
    node.i_flock = nullptr;
    node.i_data.a_ops = &empty_page_mapping_operations;
    node.i_data.host = &node;
    node.i_pipe = nullptr;
    node.i_bdev = nullptr;
    node.i_mapping = &node.i_data;
}

inode* alloc_inode()
{
    return static_cast<inode*>(kmem_cache_alloc(inode_cache, MEM_KERNEL));
}

// False when another write was under way, which was waited for instead.
// False when it only waited for somebody else's write; `error` then says nothing.
bool write_back(inode& node, int& error)
{
    if (node.i_state.has(inode_state::locked)) {
        ref<inode> held = share_ref(&node);
        wait_for_inode_unlock(node);
        return false;
    }
    (node.i_count ? icache_in_use_list : icache_unused_list).move_to_front(node);
    node.i_state.clear(inode_state::dirty);
    node.i_state.set(inode_state::locked);
    error = 0;
    if (node.i_sb && node.i_sb->s_op && node.i_sb->s_op->write_inode)
        error = node.i_sb->s_op->write_inode(node);
    node.i_state.clear(inode_state::locked);
    wake_queue(node.i_wait);
    return true;
}

enum class locked_inodes { awaited, passed_over };

// The dirty inode that has waited longest, or the longest that nobody is writing.
inode* next_to_write(superblock& sb, locked_inodes locked)
{
    if (locked == locked_inodes::awaited)
        return sb.s_dirty.last();
    for (inode& each : sb.s_dirty.reversed())
        if (!each.i_state.has(inode_state::locked))
            return &each;
    return nullptr;
}

// Writes the inodes that are dirty when it begins. One that its writers dirty again, or that its file
// system leaves dirty while they are busy, waits for the next pass, so that busy writers cannot hold it.
// Reclaim passes over the inodes being written: their writer may be waiting for what the reclaimer holds.
void sync_volume_inodes(superblock& sb, locked_inodes locked = locked_inodes::awaited)
{
    size_t dirty = 0;
    for ([[maybe_unused]] inode& each : sb.s_dirty)
        dirty++;
    for (; dirty; dirty--)
        if (inode* node = next_to_write(sb, locked)) {
            int ignored; // the volume keeps what failed: its lost writes, or its errors
            write_back(*node, ignored);
        }
}

void drop_cached_pages(inode& node)
{
    if (node.i_data.nrpages)
        truncate_inode_pages(node.i_data, 0);
}

void free_inode_list(inode_list& freeing)
{
    while (inode* node = freeing.pop_front()) {
        drop_cached_pages(*node);
        clear_inode(*node);
        kmem_cache_free(inode_cache, node);
    }
}

// Takes the inode from the cache onto a private list, to be freed.
void take_for_freeing(inode& node, inode_list& freeing)
{
    remove_inode_hash(node);
    freeing.move_to_back(node);
    node.i_state.set(inode_state::freeing);
}

void prune_unused_inodes(int count)
{
    flush_all_dirty_inodes();
    inode_list freeing;
    int taken = 0;
    for (inode& node : icache_unused_list.reversed()) {
        bug_on(node.i_state.has_any(inode_state::freeing | inode_state::cleared), "inode");
        if (!node.i_state.none() || node.i_data.nrpages)
            continue;
        bug_on(node.i_count != 0, "inode");
        take_for_freeing(node, freeing);
        taken++;
        if (--count == 0)
            break;
    }
    icache_unused_count -= taken;
    free_inode_list(freeing);
}

void report_leftovers(inode& node)
{
    const char* device = kdevname(node.i_dev);
    long number = node.i_ino;
    if (node.i_flock)
        printk(KERN_ERR "iput: inode %s/%ld still has locks!\n", device, number);
    if (!node.i_dentry.empty())
        printk(KERN_ERR "iput: device %s inode %ld still has aliases!\n", device, number);
    if (node.i_count)
        printk(KERN_ERR "iput: device %s inode %ld count changed, count=%d\n", device, number, node.i_count);
    if (node.i_sem.count != 1)
        printk(KERN_ERR "iput: Aieee, semaphore in use inode %s/%ld, count=%d\n", device, number,
               node.i_sem.count);
}

} // namespace

uid_t fs_overflowuid = 65534;
gid_t fs_overflowgid = 65534;

ref<inode> get_empty_inode()
{
    inode* node = alloc_inode();
    if (!node)
        return nullptr;
    icache_in_use_list.push_front(*node);
    node->i_sb = nullptr;
    node->i_dev = 0;
    node->i_ino = ++last_inode_number;
    node->i_flags = {};
    node->i_count = 1;
    node->i_state = {};
    reset_inode_fields(*node);
    return adopt_ref(node);
}

namespace {

ref<inode> share_unlocked(inode& found)
{
    take_reference(found);
    wait_for_inode_unlock(found);
    return adopt_ref(&found);
}

// Allocation may sleep, so the chain is searched again before the new inode is read in.
ref<inode> read_new_inode(superblock& sb, ino_t number, inode_chain& chain, inode_matcher matcher, void* data)
{
    inode* fresh = alloc_inode();
    if (!fresh)
        return nullptr;
    if (inode* found = find_inode(sb, number, chain, matcher, data)) {
        kmem_cache_free(inode_cache, fresh);
        return share_unlocked(*found);
    }
    icache_in_use_list.push_front(*fresh);
    chain.push_front(*fresh);
    fresh->i_sb = &sb;
    fresh->i_dev = sb.s_dev;
    fresh->i_ino = number;
    fresh->i_flags = {};
    fresh->i_count = 1;
    fresh->i_state = inode_state::locked;
    reset_inode_fields(*fresh);
    sb.s_op->read_inode(*fresh);
    fresh->i_state.clear(inode_state::locked);
    wake_queue(fresh->i_wait);
    return adopt_ref(fresh);
}

} // namespace

ref<inode> iget4(superblock& sb, ino_t number, inode_matcher matcher, void* data)
{
    inode_chain& chain = chain_of(&sb, number);
    if (inode* found = find_inode(sb, number, chain, matcher, data))
        return share_unlocked(*found);
    return read_new_inode(sb, number, chain, matcher, data);
}

ref<inode> find_cached_inode(superblock& sb, ino_t number)
{
    if (inode* found = find_inode(sb, number, chain_of(&sb, number), nullptr, nullptr))
        return share_unlocked(*found);
    return nullptr;
}

void insert_inode_hash(inode& node)
{
    chain_of(node.i_sb, node.i_ino).push_front(node);
}

void remove_inode_hash(inode& node)
{
    node.i_hash.unlink();
}

ino_t iunique(superblock& sb, ino_t reserved)
{
    for (;;) {
        if (iunique_counter <= reserved)
            iunique_counter = reserved + 1;
        ino_t candidate = iunique_counter++;
        if (!find_inode(sb, candidate, chain_of(&sb, candidate), nullptr, nullptr))
            return candidate;
    }
}

ref<inode> igrab(inode& node)
{
    if (node.i_state.has(inode_state::freeing))
        return nullptr;
    take_reference(node);
    wait_for_inode_unlock(node);
    return adopt_ref(&node);
}

void __mark_inode_dirty(inode& node)
{
    if (!node.i_sb || node.i_state.has(inode_state::dirty))
        return;
    node.i_state.set(inode_state::dirty);
    if (is_inode_hashed(node))
        node.i_sb->s_dirty.move_to_front(node);
}

int write_inode_now(inode& node)
{
    if (!node.i_sb) {
        printk("write_inode_now: no super block\n");
        return 0;
    }
    // Once is enough: what its writers change meanwhile is for the next write.
    int error = 0;
    while (node.i_state.has(inode_state::dirty) && !write_back(node, error)) {
    }
    return error;
}

void sync_device_inodes(dev_t device)
{
    for (superblock& sb : superblock_list) {
        if (!sb.s_dev || (device && sb.s_dev != device))
            continue;
        sync_volume_inodes(sb);
        if (device)
            return;
    }
}

void flush_all_dirty_inodes()
{
    for (superblock& sb : superblock_list)
        if (sb.s_dev)
            sync_volume_inodes(sb, locked_inodes::passed_over);
}

void iput(inode* node)
{
    if (!node)
        return;
    const superblock_operations* operations = node->i_sb ? node->i_sb->s_op : nullptr;
    if (operations && operations->put_inode)
        operations->put_inode(*node);

    bool free_it = false;
    if (--node->i_count == 0) {
        if (node->i_nlink == 0) {
            remove_inode_hash(*node);
            inode_list::remove(*node);
            node->i_state.set(inode_state::freeing);
            if (operations && operations->delete_inode) {
                drop_cached_pages(*node);
                operations->delete_inode(*node);
            } else {
                clear_inode(*node);
            }
            bug_on(node->i_state != inode_state::cleared, "inode");
            free_it = true;
        } else if (!is_inode_hashed(*node)) {
            inode_list::remove(*node);
            node->i_state.set(inode_state::freeing);
            clear_inode(*node);
            free_it = true;
        } else {
            if (!node->i_state.has(inode_state::dirty))
                icache_unused_list.move_to_front(*node);
            icache_unused_count++;
        }
        report_leftovers(*node);
    }
    if (static_cast<u32>(node->i_count) > 0x80000000u)
        printk(KERN_ERR "iput: inode %s/%ld count wrapped\n", kdevname(node->i_dev), long(node->i_ino));
    if (free_it)
        kmem_cache_free(inode_cache, node);
}

void clear_inode(inode& node)
{
    bug_on(node.i_data.nrpages != 0, "inode");
    bug_on(!node.i_state.has(inode_state::freeing), "inode");
    bug_on(node.i_state.has(inode_state::cleared), "inode");
    wait_for_inode_unlock(node);
    if (node.i_sb && node.i_sb->s_op && node.i_sb->s_op->clear_inode)
        node.i_sb->s_op->clear_inode(node);
    if (bdev* device = exchange(node.i_bdev, nullptr))
        bdev_put(*device);
    node.i_state = inode_state::cleared;
}

bool invalidate_inodes(superblock& sb)
{
    inode_list freeing;
    bool busy = false;
    int taken = 0;
    auto sweep = [&](inode_list& from) {
        for (inode& node : from) {
            if (node.i_sb != &sb)
                continue;
            if (node.i_count) {
                busy = true;
                continue;
            }
            take_for_freeing(node, freeing);
            taken++;
        }
    };
    sweep(icache_in_use_list);
    sweep(icache_unused_list);
    sweep(sb.s_dirty);
    icache_unused_count -= taken;
    free_inode_list(freeing);
    return busy;
}

int icache_shrink_for_memory(int priority)
{
    prune_unused_inodes(priority ? icache_unused_count / priority : 0);
    kmem_cache_shrink(inode_cache);
    return 0;
}

long bmap(inode& node, long block)
{
    page_mapping& mapping = *node.i_mapping;
    return mapping.a_ops->bmap ? mapping.a_ops->bmap(mapping, block) : 0;
}

BOOT_CODE void inode_cache_init()
{
    inode_cache = kmem_cache_create("inode_cache", sizeof(inode), 0, CACHE_LINE_ALIGN, construct_inode);
    if (!inode_cache)
        panic("cannot create inode slab cache");
}
