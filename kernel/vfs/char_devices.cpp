// The two switches from a major number to a driver, device names, and the operations of special inodes.
//
// Registration happens at start-up or module load, in process context; nothing here sleeps.

#include <asm/page.h>
#include <kavro/block/block_device.h>
#include <kavro/core/log.h>
#include <kavro/lib/format.h>
#include <kavro/lib/string.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/inode.h>

// The pipes' table for a FIFO that has not been opened yet.
extern const file_operations fifo_default_fops;

namespace {

// Both tables have slots 0 to 254. Slot 0 is never filled, because registering with 0 asks for a
// free major, so drivers sit at 1 to 254 and 255 is refused.
constexpr unsigned major_limit = 255;

// A slot is taken while its operations pointer is set. The table keeps the caller's name pointer,
// not a copy, so the string must stay in memory until the major is unregistered.
template <typename Operations>
struct major_entry {
    const char* name = nullptr;
    const Operations* operations = nullptr;
};

constinit major_entry<file_operations> char_device_table[major_limit];
constinit major_entry<bdev_operations> block_major_table[major_limit];

template <typename Operations>
int register_major(major_entry<Operations> (&table)[major_limit], unsigned major, const char* name,
                   const Operations& operations)
{
    // The search goes from 254 down to 1 and returns the major it picked; a fixed major returns 0
    // instead, so callers must not read 0 as a number given to them.
    if (major == 0) {
        for (major = major_limit - 1; major > 0; major--) {
            if (!table[major].operations) {
                table[major] = {name, &operations};
                return static_cast<int>(major);
            }
        }
        return -EBUSY;
    }
    if (major >= major_limit)
        return -EINVAL;
    // Registering the same operations again succeeds and only replaces the name; different
    // operations find the major busy.
    if (table[major].operations && table[major].operations != &operations)
        return -EBUSY;
    table[major] = {name, &operations};
    return 0;
}

template <typename Operations>
int unregister_major(major_entry<Operations> (&table)[major_limit], unsigned major, const char* name)
{
    // The name must match the registered text, so a caller cannot free a major held under another
    // name. The operations are tested first, which keeps strcmp away from the null name of an
    // empty slot.
    if (major >= major_limit || !table[major].operations || strcmp(table[major].name, name) != 0)
        return -EINVAL;
    table[major] = {};
    return 0;
}

template <typename Operations>
const char* device_name(const major_entry<Operations> (&table)[major_limit], dev_t device, char (&buffer)[32],
                        const char* unknown)
{
    unsigned major = major_of(device);
    // A major without a driver still gives a usable text: character device 4,1 becomes
    // "unknown-char(4,1)". Text beyond 31 characters is cut.
    const char* name = major < major_limit && table[major].name ? table[major].name : unknown;
    snprintf(buffer, sizeof buffer, "%s(%d,%d)", name, major, minor_of(device));
    return buffer;
}

template <typename Operations>
void list_majors(text_writer& text, const major_entry<Operations> (&table)[major_limit])
{
    for (unsigned major = 0; major < major_limit; major++)
        if (table[major].operations)
            text.print("%3d %s\n", major, table[major].name);
}

int char_device_open(inode& node, file& opened)
{
    // Replacing the file's table sends its later operations straight to the driver; this function
    // only serves the first open.
    opened.f_op = lookup_char_device(major_of(node.i_rdev));
    if (!opened.f_op)
        return -ENODEV;
    if (auto open = opened.f_op->open)
        return open(node, opened);
    return 0;
}

constinit const file_operations char_device_fops = {
    .open = char_device_open,
};

} // namespace

int register_chrdev(unsigned major, const char* name, const file_operations& operations)
{
    return register_major(char_device_table, major, name, operations);
}

int register_blkdev(unsigned major, const char* name, const bdev_operations& operations)
{
    return register_major(block_major_table, major, name, operations);
}

int unregister_chrdev(unsigned major, const char* name)
{
    return unregister_major(char_device_table, major, name);
}

int unregister_blkdev(unsigned major, const char* name)
{
    return unregister_major(block_major_table, major, name);
}

const file_operations* lookup_char_device(unsigned major)
{
    return major < major_limit ? char_device_table[major].operations : nullptr;
}

const bdev_operations* lookup_block_major(unsigned major)
{
    return major > 0 && major < major_limit ? block_major_table[major].operations : nullptr;
}

const char* kdevname(dev_t device)
{
    // Each call overwrites the same buffer, so a caller must use or copy the text before the next
    // call. Major 8, minor 1 gives "08:01".
    static char buffer[8];
    snprintf(buffer, sizeof buffer, "%02x:%02x", major_of(device), minor_of(device));
    return buffer;
}

const char* cdevname(dev_t device)
{
    static char buffer[32];
    return device_name(char_device_table, device, buffer, "unknown-char");
}

const char* bdevname(dev_t device)
{
    static char buffer[32];
    return device_name(block_major_table, device, buffer, "unknown-block");
}

int get_devices_text(char* page)
{
    text_writer text(page, PAGE_SIZE);
    text.put("Character devices:\n");
    list_majors(text, char_device_table);
    text.put("\nBlock devices:\n");
    list_majors(text, block_major_table);
    return static_cast<int>(text.length());
}

void init_special_inode(inode& node, mode_t mode, dev_t device)
{
    node.i_mode = mode;
    if (S_ISCHR(mode)) {
        node.i_fop = &char_device_fops;
        node.i_rdev = device;
    } else if (S_ISBLK(mode)) {
        node.i_fop = &def_blk_fops;
        node.i_rdev = device;
        // The reference passes to the inode; without the detach, the temporary would drop it at
        // the end of the statement.
        node.i_bdev = bdget(device).detach();
    } else if (S_ISFIFO(mode)) {
        node.i_fop = &fifo_default_fops;
    } else if (!S_ISSOCK(mode)) {
        // Sockets keep the i_fop they came with, without a message. An unknown type does too, but
        // is logged, and its mode stays set.
        printk(KERN_DEBUG "init_special_inode: bogus imode (%o)\n", mode);
    }
}
