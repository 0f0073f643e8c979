// The PC's partition table: four primary entries in the first sector, and inside each extended partition
// a chain of further tables that hold the logical ones.
//
// Nothing on the disk is trusted. A chain may loop or lead nowhere, and whatever ranges come of it are
// checked by the driver at each request.

#include "partition_table.h"

#include <kavro/block/block_device.h>
#include <kavro/core/log.h>
#include <kavro/lib/endian.h>
#include <kavro/vfs/buffer.h>

namespace {

constexpr u16 table_mark = 0xaa55;
constexpr unsigned primary_count = 4;
constexpr unsigned max_empty_links = 100;

// Enough to hold a table, but not to make a file system over the logical partitions by mistake.
constexpr u32 extended_stub_sectors = 2;

enum class system_type : u8 {
    extended = 0x05,
    extended_lba = 0x0f,
    extended_native = 0x85,
    manager_aux1 = 0x51,
    manager_aux3 = 0x53,
    manager_overlay = 0x54,
    ez_drive = 0x55,
};

struct table_entry {
    u8 boot_indicator;
    u8 start_head, start_sector, start_cylinder;
    system_type type;
    u8 end_head, end_sector, end_cylinder;
    unaligned_le32 start;
    unaligned_le32 count;

    bool is_extended() const
    {
        using enum system_type;
        return type == extended || type == extended_lba || type == extended_native;
    }
};

struct table_sector {
    u8 jump[2];
    unaligned_le16 manager_signature_offset;
    u8 code[0xf8];
    unaligned_le16 old_manager_mark;
    table_entry old_manager_entries[12]; // the first of them last
    table_entry entries[primary_count];
    unaligned_le16 mark;

    bool valid() const { return mark == table_mark; }
};
static_assert(sizeof(table_sector) == SECTOR_SIZE && offsetof(table_sector, entries) == 0x1be);

// The first block of a device. It is not left in the cache, where it would outlive the partition or the
// translation through which it was read.
class first_block : pinned {
public:
    ~first_block() { bforget(move(buffer_)); }

    // Null after an I/O error.
    const table_sector* read(dev_t device)
    {
        bforget(move(buffer_));
        buffer_ = bread(device, 0, ptable_read_size(device));
        return buffer_ ? buffer_->data_as<table_sector>() : nullptr;
    }

private:
    ref<buffer_head> buffer_;
};

// The first partition gives the number of heads away if it covers whole tracks of 63 sectors.
unsigned guess_heads(const table_sector& table)
{
    constexpr u8 sector_mask = 0x3f;
    for (const table_entry& entry : table.entries) {
        if (entry.count == 0)
            continue;
        bool whole_tracks = (entry.start_sector & sector_mask) == 1 && (entry.end_sector & sector_mask) == 63;
        return whole_tracks ? entry.end_head + 1 : 0;
    }
    return 0;
}

bool has_manager_signature(const table_sector& table)
{
    constexpr size_t last_place = 0x1ae;
    size_t offset = table.manager_signature_offset;
    if (offset > last_place)
        return false;
    const u8* signature = reinterpret_cast<const u8*>(&table) + offset;
    return signature[0] == 0xaa && signature[1] == 0x55 && (signature[2] & 1);
}

class table_reader {
public:
    table_reader(gendisk& disks, dev_t disk, unsigned first_minor)
        : disks_(disks), disk_(disk), first_minor_(first_minor), next_minor_(first_minor + primary_count),
          factor_(hardsect_size_of(disk) / static_cast<int>(SECTOR_SIZE))
    {}

    table_search read(u32 first_sector)
    {
        first_block block;
        const table_sector* table = block.read(disk_);
        if (table && table->valid())
            table = see_through_disk_manager(block, *table);
        if (!table) {
            printk(" unable to read partition table\n");
            return table_search::unreadable;
        }
        if (!table->valid())
            return table_search::other_format;

        for (unsigned i = 0; i < primary_count; i++)
            add_primary(table->entries[i], first_minor_ + i, first_sector);
        if (table->old_manager_mark == table_mark)
            add_old_manager_entries(*table);
        printk("\n");
        return table_search::found;
    }

private:
    bool minors_left() const { return disks_.partition_of(next_minor_) != 0; }

    // Gives the table that counts.
    const table_sector* see_through_disk_manager(first_block& block, const table_sector& table)
    {
        auto translate = [&](table_kind kind, const char* marker) {
            return disks_.translate && disks_.translate(disk_, kind, guess_heads(table), marker);
        };
        system_type type = table.entries[0].type;
        if (type == system_type::ez_drive)
            return translate(table_kind::shifted_boot_sector, " [EZD]") ? &table + 1 : &table;
        if (type == system_type::manager_overlay)
            return translate(table_kind::shifted_disk, " [DM6:DDO]") ? block.read(disk_) : &table;

        if (has_manager_signature(table))
            translate(table_kind::marked, " [DM6:MBR]");
        else if (type == system_type::manager_aux1 || type == system_type::manager_aux3)
            translate(table_kind::marked, " [DM6:AUX]");
        else
            translate(table_kind::plain, " [PTBL]");
        return &table;
    }

    void add_primary(const table_entry& entry, unsigned minor, u32 first_sector)
    {
        if (entry.count == 0)
            return;
        gendisk_set_partition(disks_, minor, first_sector + entry.start * factor_, entry.count * factor_);
        if (!entry.is_extended())
            return;
        printk(" <");
        publish_size(disks_, minor);
        msdos_read_logical(minor);
        printk(" >");
        u32& size = disks_.partitions[minor].nr_sects;
        size = min(size, extended_stub_sectors);
    }

    void add_old_manager_entries(const table_sector& table)
    {
        for (size_t i = array_size(table.old_manager_entries); i-- > 0 && minors_left(); next_minor_++) {
            const table_entry& entry = table.old_manager_entries[i];
            if (entry.start != 0 && entry.count != 0)
                gendisk_set_partition(disks_, next_minor_, entry.start, entry.count);
        }
    }

    // Each further table is read through the next free minor, which a data partition then takes over.
    void msdos_read_logical(unsigned extended_minor)
    {
        const disk_partition extended = disks_.partitions[extended_minor];
        unsigned table_minor = extended_minor;
        for (unsigned empty_links = 0; empty_links < max_empty_links && minors_left();) {
            first_block block;
            const table_sector* table = block.read(make_dev(disks_.major, table_minor));
            if (!table || !table->valid())
                break;
            bool any = add_logical(*table, disks_.partitions[table_minor], extended);
            empty_links = any ? 0 : empty_links + 1;
            const table_entry* link = link_in(*table);
            if (!link || !minors_left())
                break;
            table_minor = next_minor_;
            disks_.partitions[table_minor] = {extended.start_sect + link->start * factor_,
                                              link->count * factor_};
        }
        if (table_minor == next_minor_)
            disks_.partitions[table_minor] = {};
    }

    // Tells whether the table, which lies at the start of `here`, had any data partitions.
    bool add_logical(const table_sector& table, disk_partition here, disk_partition extended)
    {
        unsigned first_new = next_minor_;
        for (unsigned i = 0; i < primary_count && minors_left(); i++) {
            const table_entry& entry = table.entries[i];
            // Some programs leave rubbish in the last two entries.
            if (entry.count == 0 || entry.is_extended() || (i >= 2 && lies_astray(entry, here, extended)))
                continue;
            gendisk_set_partition(disks_, next_minor_++, here.start_sect + entry.start * factor_,
                                  entry.count * factor_);
        }
        return next_minor_ != first_new;
    }

    static bool lies_astray(const table_entry& entry, disk_partition here, disk_partition extended)
    {
        u32 start = here.start_sect + entry.start;
        return entry.start + entry.count > here.nr_sects &&
               (start < extended.start_sect || start + entry.count > extended.start_sect + extended.nr_sects);
    }

    static const table_entry* link_in(const table_sector& table)
    {
        for (const table_entry& entry : table.entries)
            if (entry.count != 0 && entry.is_extended())
                return &entry;
        return nullptr;
    }

    gendisk& disks_;
    dev_t disk_;
    unsigned first_minor_;
    unsigned next_minor_;
    u32 factor_; // sectors in one of the table's units
};

} // namespace

table_search msdos_read_partitions(gendisk& disks, dev_t device, u32 first_sector, unsigned first_minor)
{
    return table_reader(disks, device, first_minor).read(first_sector);
}
