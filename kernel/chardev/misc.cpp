// Misc devices: drivers with a single device node share major 10, and its open hands each file to the
// driver registered for the minor. /proc/misc lists them.
//
// `misc_list_sem` serialises the list; everything here runs in process context.

#include <kavro/chardev/misc.h>
#include <kavro/core/log.h>
#include <kavro/core/semaphore.h>
#include <kavro/lib/bitmap.h>
#include <kavro/proc/proc_entry.h>
#include <kavro/vfs/device.h>
#include <kavro/vfs/inode.h>

namespace {

// Keeps the registered drivers on a linked list and finds one by minor number when a node is
// opened. Registration takes the number the driver asks for or picks a free one from the bitmap,
// then links the caller's own object, which must therefore stay in place until it is deregistered.
// Opening replaces the file's operations with the driver's, so later calls bypass this code.
constexpr unsigned mapped_minors = 64;
constexpr size_t proc_text_limit = 4000;

list<misc_device, &misc_device::link> misc_device_list; // the newest first
bitmap<mapped_minors> misc_minor_map;
semaphore misc_list_sem;

// Registration adds at the front and does not look for duplicates, so of two devices with the same
// minor the newest is found. The caller holds misc_list_sem.
misc_device* find_device(unsigned minor)
{
    for (misc_device& each : misc_device_list)
        if (each.minor == minor)
            return &each;
    return nullptr;
}

int misc_open(inode& node, file& file)
{
    unsigned minor = minor_of(node.i_rdev);
    file.f_op = nullptr;
    sem_guard guard(misc_list_sem);
    misc_device* device = find_device(minor);
    if (!device) {
        sem_up(misc_list_sem);
        sem_down(misc_list_sem);
        device = find_device(minor);
    }
    if (!device)
        return -ENODEV;
    file.f_op = device->fops;
    // The driver's open runs with misc_list_sem held, so it must not register or deregister a misc
    // device, which would wait for the same semaphore. A driver without an open gives -ENODEV.
    auto open = operation_of(file, &file_operations::open);
    return open ? open(node, file) : -ENODEV;
}

constinit const file_operations misc_major_fops = {.open = misc_open};

void misc_proc_text(proc_text& text)
{
    size_t written = 0;
    char line[64];
    for (misc_device& each : misc_device_list) {
        // A line holds at most 63 characters, so the text ends by 3999 + 63 = 4062 bytes.
        if (written >= proc_text_limit)
            break;
        int length = snprintf(line, sizeof line, "%3i %s\n", each.minor, each.name ? each.name : "");
        text.put(line);
        written += length;
    }
}

} // namespace

int misc_register(misc_device& device)
{
    if (device.link.linked())
        return -EBUSY;
    sem_guard guard(misc_list_sem);
    if (device.minor == misc_dynamic_minor) {
        unsigned free = mapped_minors;
        // Tries 63 first and works down to 0. The number found is written into the device, where
        // its driver can read it.
        for (unsigned minor = mapped_minors; minor-- > 0;) {
            if (!misc_minor_map.test(minor)) {
                free = minor;
                break;
            }
        }
        if (free == mapped_minors)
            return -EBUSY;
        device.minor = free;
    }
    // Fixed numbers below 64 are marked too, so that the dynamic search does not hand them out.
    if (device.minor < mapped_minors)
        misc_minor_map.set(device.minor);
    misc_device_list.push_front(device);
    return 0;
}

int misc_deregister(misc_device& device)
{
    if (!device.link.linked())
        return -EINVAL;
    sem_guard guard(misc_list_sem);
    misc_device_list.remove(device);
    if (device.minor > 0 && device.minor < mapped_minors)
        misc_minor_map.clear(device.minor);
    return 0;
}

int misc_dev_init()
{
    // The entry is made before the major is claimed and stays if that fails.
    create_proc_info_entry("misc", 0, nullptr, proc_info<misc_proc_text>);
    tpanel_dev_init();
    buttons_dev_init();
    if (register_chrdev(misc_major, "misc", misc_major_fops)) {
        printk("unable to get major %d for misc devices\n", misc_major);
        return -EIO;
    }
    return 0;
}
