// Switching swap areas on and off, and what the rest of the system sees of them.
//
// An area is in use from the moment swapon claims its slot of the table, and active only once its map is
// complete. swapoff makes it inactive first, so that no new page goes there while it brings the old ones in.

#include "page_tables.h"
#include "swap_area.h"
#include "swap_cache.h"

#include <kavro/abi/endian.h>
#include <kavro/abi/mman.h>
#include <kavro/abi/system.h>
#include <kavro/block/block_device.h>
#include <kavro/core/capability.h>
#include <kavro/core/log.h>
#include <kavro/core/task.h>
#include <kavro/lib/bitmap.h>
#include <kavro/lib/format.h>
#include <kavro/lib/scope_exit.h>
#include <kavro/lib/string.h>
#include <kavro/memory/syscalls.h>
#include <kavro/memory/vmalloc.h>
#include <kavro/vfs/buffer.h>
#include <kavro/vfs/dentry.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/inode.h>
#include <kavro/vfs/namei.h>
#include <kavro/vfs/superblock.h>

namespace {

int least_swap_priority;

// "SWAP-SPACE" or "SWAPSPACE2", without a terminator, at the end of the first page.
constexpr size_t swap_signature_length = 10;

// The first page of an area.
struct swap_header {
    union {
        u32 bitmap[PAGE_SIZE / sizeof(u32)]; // the old format: a bit for each usable page
        struct {
            u8 boot_block[1024];
            le32 version;
            le32 last_page;
            le32 bad_page_count;
            u8 padding[500];
            le32 bad_pages[637];
        } info;
        struct {
            u8 padding[PAGE_SIZE - swap_signature_length];
            char signature[swap_signature_length];
        } magic;
    };
};
static_assert(sizeof(swap_header) == PAGE_SIZE);
static_assert(__builtin_offsetof(swap_header, info.bad_pages) == 1536);

constexpr u32 max_old_format_page = 8 * PAGE_SIZE - 80 - 1; // the bits before the signature
constexpr u32 max_new_format_slots = 0xfffffe;
constexpr u32 max_bad_pages = 638;

inode& node_of(const swap_area& area)
{
    return *area.file->d_inode;
}

// Reads the old format: a bitmap of usable pages, ending where the signature begins.
int read_bitmap_header(swap_area& area, swap_header& header, u32& usable)
{
    memset(header.magic.signature, 0, sizeof header.magic.signature);
    usable = 0;
    for (u32 slot = 1; slot <= max_old_format_page; slot++) {
        if (!test_bit(header.bitmap, slot))
            continue;
        if (!usable)
            area.lowest = slot;
        area.highest = slot;
        area.max = slot + 1;
        usable++;
    }
    if (!usable)
        return 0; // reported as empty by the caller
    area.map = static_cast<u16*>(vmalloc(area.max * sizeof(u16)));
    if (!area.map)
        return -ENOMEM;
    for (u32 slot = 1; slot < area.max; slot++)
        area.map[slot] = test_bit(header.bitmap, slot) ? 0 : swap_slot_bad;
    return 0;
}

int read_list_header(swap_area& area, swap_header& header, u32& usable)
{
    if (header.info.version != 1) {
        printk(KERN_WARNING "Unable to handle swap header version %d\n", header.info.version.value());
        return -EINVAL;
    }
    area.lowest = 1;
    area.max = min<u32>(header.info.last_page, max_new_format_slots);
    if (area.max < 2) {
        usable = 0;
        return 0;
    }
    area.highest = area.max - 1;
    u32 bad_count = header.info.bad_page_count;
    if (bad_count >= max_bad_pages)
        return -EINVAL;
    area.map = static_cast<u16*>(vmalloc(area.max * sizeof(u16)));
    if (!area.map)
        return -ENOMEM;
    memset(area.map, 0, area.max * sizeof(u16));
    int error = 0;
    for (u32 i = 0; i < bad_count; i++) {
        u32 bad = header.info.bad_pages[i];
        if (bad == 0 || bad >= area.max || static_cast<s32>(bad) < 0)
            error = -EINVAL;
        else
            area.map[bad] = swap_slot_bad;
    }
    // Counted from the map, so that a page listed twice is not subtracted twice.
    usable = 0;
    for (u32 slot = 1; slot < area.max; slot++)
        usable += area.map[slot] == 0;
    return error;
}

int read_header(swap_area& area, u32& usable)
{
    ref<page> buffer = alloc_page(MEM_USER);
    if (!buffer) {
        printk("Unable to start swapping: out of memory :-)\n");
        return -ENOMEM;
    }
    // The read leaves its buffers on the page, unless it found no block to read.
    scope_exit release([&] {
        if (buffer->buffers)
            try_release_page_buffers(*buffer);
    });
    page_lock(*buffer);
    if (!rw_swap_page_nolock(io_command::read, swap_entry::of(area.number(), 0), *buffer, swap_wait::yes))
        return -EINVAL; // a file with a hole where its header should be
    wait_on_page(*buffer);
    if (!buffer->uptodate())
        return -EIO;

    swap_header& header = *reinterpret_cast<swap_header*>(buffer->vaddr);
    if (!memcmp(header.magic.signature, "SWAP-SPACE", swap_signature_length))
        return read_bitmap_header(area, header, usable);
    if (!memcmp(header.magic.signature, "SWAPSPACE2", swap_signature_length))
        return read_list_header(area, header, usable);
    printk("Unable to find swap-space signature\n");
    return -EINVAL;
}

bool device_in_use(dev_t device, const swap_area& except)
{
    for (const swap_area& area : swap_areas) {
        if (&area != &except && area.state != swap_state::unused && area.device == device)
            return true;
    }
    return false;
}

bool file_in_use(const inode& node, const swap_area& except)
{
    for (const swap_area& area : swap_areas) {
        if (&area != &except && area.state != swap_state::unused && !area.device && area.file &&
            area.file->d_inode == &node)
            return true;
    }
    return false;
}

// Opens what the area lies on, and gives its size in slots (0 when unknown), or an error.
long open_backing(swap_area& area, bool& device_open)
{
    inode& node = node_of(area);
    if (S_ISBLK(node.i_mode)) {
        dev_t device = node.i_rdev;
        if (!device || !node.i_bdev || !lookup_block_major(major_of(device)))
            return -ENODEV;
        if (device_in_use(device, area))
            return -EBUSY;
        set_blocksize(device, PAGE_SIZE);
        if (int error = blkdev_get(*node.i_bdev, file_mode::read | file_mode::write, 0, bdev_user::swap))
            return error;
        device_open = true;
        set_blocksize(device, PAGE_SIZE);
        area.device = device;
        return device_entry(blk_size, device, 0) / page_kb;
    }
    if (is_regular(node)) {
        if (file_in_use(node, area))
            return -EBUSY;
        // Swap I/O goes past the page cache: what is still cached must reach the disk before the header
        // is read there, and must never be written over the swapped pages later.
        fsync_dev(node.i_dev);
        // Its size is known: a file too short for its header is no area, however its blocks read.
        if (node.i_size < PAGE_SIZE)
            return -EINVAL;
        return node.i_size >> PAGE_SHIFT;
    }
    return -EINVAL;
}

// The header is read through the file system's block map; the rest of the map is kept for page-out.
int read_file_blocks(swap_area& area)
{
    inode& node = node_of(area);
    u32 per_page = PAGE_SIZE / node.i_sb->s_blocksize;
    u32 count = area.max * per_page;
    area.file_blocks = static_cast<u32*>(vmalloc(count * sizeof(u32)));
    if (!area.file_blocks)
        return -ENOMEM;
    for (u32 i = 0; i < count; i++) {
        long number = bmap(node, i);
        area.file_blocks[i] = number > 0 ? number : 0;
    }
    return 0;
}

void close_backing(swap_area& area)
{
    if (area.device) {
        if (bdev* device = node_of(area).i_bdev)
            blkdev_put(*device, bdev_user::swap);
    }
    vfree(area.map);
    vfree(area.file_blocks);
    dput(area.file);
    area = {};
}

swap_area* free_table_slot()
{
    for (swap_area& area : swap_areas) {
        if (area.state == swap_state::unused)
            return &area;
    }
    return nullptr;
}

// Gives every page table that names the slot the page in its place.
void unuse_entry(swap_entry slot, page& page)
{
    pte stored = slot.as_pte();
    for (task& owner : all_tasks) {
        mm_struct* mm = owner.mm;
        if (&owner == &idle_task || !mm)
            continue;
        for (vm_area_struct& area : mm->areas()) {
            walk_entries(*mm->pgd, area.start, area.end, walker("swapfile"), [&](pte& entry, uintptr_t) {
                if (entry == stored) {
                    entry = entry_for(page, area.page_prot).as_modified();
                    get_page(page);
                    mm->resident_pages++;
                    swap_free(slot);
                } else if (maps_page(entry, page)) {
                    entry = entry.as_modified();
                }
            });
        }
    }
}

int unuse_slot(swap_area& area, u32 number)
{
    swap_entry slot = swap_entry::of(area.number(), number);
    u16& count = area.map[number];
    if (count < swap_slot_permanent)
        count++;
    ref<page> found = read_swap_cache(slot, swap_wait::yes);
    if (!found) {
        swap_free(slot);
        return -ENOMEM;
    }
    wait_on_page(*found);
    if (!found->uptodate()) {
        delete_from_swap_cache(*found);
        swap_free(slot);
        return -EIO;
    }
    unuse_entry(slot, *found);
    delete_from_swap_cache(*found);
    found.reset();
    swap_free(slot);
    if (count) {
        if (count != swap_slot_permanent)
            printk("VM: Undead swap entry %08x\n", slot.raw);
        count = 0;
    }
    return 0;
}

swap_area* active_area_of(const dentry& entry)
{
    const inode& node = *entry.d_inode;
    for (swap_area& area : swap_areas) {
        if (!area.active())
            continue;
        // A file is known by its inode: another lookup may give it another dentry.
        bool same_file = !area.device && area.file->d_inode == &node;
        if (same_file || (area.device && S_ISBLK(node.i_mode) && node.i_rdev == area.device))
            return &area;
    }
    return nullptr;
}

} // namespace

int unuse_swap_area(swap_area& area)
{
    for (bool again = true; again;) {
        again = false;
        for (u32 number = 1; number < area.max; number++) {
            if (!area.slot_used(number))
                continue;
            if (int error = unuse_slot(area, number))
                return error;
            again = true;
        }
    }
    return 0;
}

long sys_swapon(user_ptr<const char> path, unsigned swap_flags)
{
    if (!capable(capability::sys_admin))
        return -EPERM;
    swap_area* slot = free_table_slot();
    if (!slot)
        return -EPERM;
    swap_area& area = *slot;
    area = {};
    area.state = swap_state::in_use;
    bool automatic = !(swap_flags & SWAP_FLAG_PREFER);
    area.priority = automatic ? --least_swap_priority : int(swap_flags & SWAP_FLAG_PRIO_MASK);

    bool device_open = false;
    auto fail = [&](long error) {
        if (!device_open)
            area.device = 0;
        close_backing(area);
        if (automatic)
            least_swap_priority++;
        return error;
    };

    result<ref<dentry>> found = namei(path);
    if (!found)
        return fail(found.error());
    area.file = found.take().detach();
    if (!area.file->d_inode)
        return fail(-ENOENT);

    long size = open_backing(area, device_open);
    if (size < 0)
        return fail(size);
    u32 usable = 0;
    if (int error = read_header(area, usable))
        return fail(error);
    if (size && area.max > static_cast<u32>(size)) {
        printk(KERN_WARNING "Swap area shorter than signature indicates\n");
        return fail(-EINVAL);
    }
    if (!usable) {
        printk(KERN_WARNING "Empty swap-file\n");
        return fail(-EINVAL);
    }

    if (!area.device) {
        if (int error = read_file_blocks(area))
            return fail(error);
    }
    area.map[0] = swap_slot_bad;
    area.pages = usable;
    activate_swap_area(area);
    printk(KERN_INFO "Adding Swap: %dk swap-space (priority %d)\n", usable * page_kb, area.priority);
    return 0;
}

long sys_swapoff(user_ptr<const char> path)
{
    if (!capable(capability::sys_admin))
        return -EPERM;
    result<ref<dentry>> found = namei(path);
    if (!found)
        return found.error();
    ref<dentry> entry = found.take();
    swap_area* area = entry->d_inode ? active_area_of(*entry) : nullptr;
    if (!area)
        return -EINVAL;

    deactivate_swap_area(*area);
    if (int error = unuse_swap_area(*area)) {
        activate_swap_area(*area);
        return error;
    }
    close_backing(*area);
    return 0;
}

bool is_swap_device(dev_t device)
{
    for (const swap_area& area : swap_areas) {
        if (area.state != swap_state::unused && area.device == device)
            return true;
    }
    return false;
}

void count_swap_pages(system_info& info)
{
    u32 total = 0;
    u32 free = 0;
    for (const swap_area& area : swap_areas) {
        if (!area.active())
            continue;
        for (u32 slot = 0; slot < area.max; slot++) {
            free += area.map[slot] == 0;
            total += area.map[slot] != swap_slot_bad;
        }
    }
    info.freeswap = free;
    info.totalswap = total;
}

int get_swaps_text(char* text)
{
    page_buffer scratch(MEM_KERNEL);
    if (!scratch)
        return -ENOMEM;
    int length = sprintf(text, "Filename\t\t\tType\t\tSize\tUsed\tPriority\n");
    for (const swap_area& area : swap_areas) {
        // An area that swapon is still setting up has nothing to show yet.
        if (area.state == swap_state::unused || !area.file || !area.map)
            continue;
        char* name = d_path(*area.file, scratch.data(), PAGE_SIZE);
        length += sprintf(text + length, "%-31s ", name);
        length += sprintf(text + length, area.device ? "partition\t" : "file\t\t");
        length += sprintf(text + length, "%d\t%d\t%d\n", area.pages * page_kb, area.used_slots() * page_kb,
                          area.priority);
    }
    return length;
}
