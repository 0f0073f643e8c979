// Shows what the kernel made of the card's partition table, and whether the first block of each
// partition can be read: "/proc/partitions" as its text gives it, then a line for each partition.

#include <block/ide/ide_internal.h>
#include <kavro/block/block_device.h>
#include <kavro/core/initcall.h>
#include <kavro/core/log.h>
#include <kavro/lib/string.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/buffer.h>
#include <support/check.h>

namespace {

constexpr unsigned card_major = ide_hwif_majors[1]; // the card sits on the second interface

void tables_test()
{
    char* page = static_cast<char*>(kmalloc(PAGE_SIZE, MEM_KERNEL));
    if (!CHECK(page))
        return checks_done(1);
    int length = proc_partitions_text(page);
    CHECK_GT(length, 0);
    for (char* line = page; line < page + length;) {
        char* end = strchr(line, '\n');
        *end = 0;
        printk("partitions: %s\n", line);
        line = end + 1;
    }
    kfree(page);

    gendisk* disks = gendisk_for_major(make_dev(card_major, 0));
    if (!CHECK(disks))
        return checks_done(1);
    for (unsigned minor = 1; minor < ide_minors_per_unit; minor++) {
        const disk_partition& entry = disks->partitions[minor];
        if (!entry.nr_sects)
            continue;
        ref<buffer_head> first = bread(make_dev(card_major, minor), 0, BLOCK_SIZE);
        printk("partition %u: start %u sectors %u read %s\n", minor, entry.start_sect, entry.nr_sects,
               first ? "ok" : "failed");
    }
    ref<buffer_head> whole = bread(make_dev(card_major, 0), 0, BLOCK_SIZE);
    CHECK(whole);
    checks_done(0);
}
INITCALL(tables_test);

} // namespace
