// Subdrivers, which give drives of one media their meaning; the IDE modules, which are run again when
// a drive is opened without one; and the block-device operations of every IDE major.

#include "ide_internal.h"

#include <kavro/core/log.h>
#include <kavro/lib/string.h>
#include <kavro/vfs/buffer.h>
#include <kavro/vfs/inode.h>
#include <kavro/vfs/superblock.h>

// Ties each drive to at most one subdriver and passes opens, releases and media checks on to it.
// ide_open finds the drive by its device number, runs the modules if no subdriver is attached, and
// then calls the attached one. Attaching marks the drive, and ide_revalidate_drives later rereads
// the partitions of marked drives. The usage and busy fields keep these paths apart: a drive that
// is open or busy cannot change its subdriver, and a busy one makes openers wait.
constinit slist<ide_module, &ide_module::next> ide_modules;

namespace {

constexpr u32 unknown_capacity = 0x7fffffff;

ide_step default_do_request(ide_drive& drive, request&, u32)
{
    ide_end_request(false, group_of(drive));
    return ide_step::stopped;
}

int default_ioctl(ide_drive&, inode&, file*, unsigned, unsigned long)
{
    return -EIO;
}

// Takes back the count that ide_open added before the call. A subdriver's own open has to do the
// same when it fails, since ide_open returns its result without touching the count again.
int default_open(inode&, file&, ide_drive& drive)
{
    drive.usage--;
    return -EIO;
}

void default_release(inode&, file*, ide_drive&) {}

int default_media_change(ide_drive&)
{
    return 1;
}

void default_pre_reset(ide_drive&) {}

u32 default_capacity(ide_drive&)
{
    return unknown_capacity;
}

ide_step default_special(ide_drive& drive)
{
    drive.pending = {};
    drive.mult_wanted = 0;
    return ide_step::stopped;
}

// Fills just the empty slots, so that callers can use these routines without a null check. They
// are written into the subdriver itself, which keeps them for its other drives.
void fill_defaults(ide_subdriver& subdriver)
{
    auto fill = [](auto& slot, auto routine) {
        if (!slot)
            slot = routine;
    };
    fill(subdriver.cleanup, ide_unregister_subdriver);
    fill(subdriver.do_request, default_do_request);
    fill(subdriver.end_request, ide_end_request);
    fill(subdriver.ioctl, default_ioctl);
    fill(subdriver.open, default_open);
    fill(subdriver.release, default_release);
    fill(subdriver.media_change, default_media_change);
    fill(subdriver.pre_reset, default_pre_reset);
    fill(subdriver.capacity, default_capacity);
    fill(subdriver.special, default_special);
}

bool alone_in_group(const ide_drive& drive)
{
    return drive.next == &drive;
}

// An empty driver_req accepts every name. Otherwise the request must occur within the name: a
// request of "cd" accepts "ide-cd", but a request of "ide-cd" does not accept "cd".
bool wants_subdriver(const ide_drive& drive, const char* name)
{
    return !drive.driver_req[0] || strstr(name, drive.driver_req);
}

int ide_open(inode& node, file& file)
{
    ide_drive* drive = get_info_ptr(node.i_rdev);
    if (!drive)
        return -ENXIO;
    if (!drive->driver)
        ide_run_modules();
    // ide_revalidate_disk holds busy while it rebuilds the partition table and wakes this queue
    // when done, so the count goes up only after that.
    wait_until(drive->wqueue, [&] { return !drive->busy; });
    drive->usage++;
    if (drive->driver)
        return drive->driver->open(node, file, *drive);
    printk("%s: driver not present\n", drive->name);
    drive->usage--;
    return -ENXIO;
}

int ide_release(inode& node, ::file* file)
{
    ide_drive* drive = get_info_ptr(node.i_rdev);
    if (!drive)
        return 0;
    drive->usage--;
    if (drive->driver)
        drive->driver->release(node, file, *drive);
    return 0;
}

bool ide_check_media_change(dev_t device)
{
    ide_drive* drive = get_info_ptr(device);
    if (!drive)
        return false;
    return drive->driver ? drive->driver->media_change(*drive) : 0;
}

} // namespace

constinit const bdev_operations ide_fops = {
    .open = ide_open,
    .release = ide_release,
    .ioctl = ide_blk_ioctl,
    .check_media_change = ide_check_media_change,
    .revalidate = ide_revalidate_disk,
};

void ide_end_failed(ide_drive& drive)
{
    ide_hwgroup& group = group_of(drive);
    if (drive.driver)
        drive.driver->end_request(false, group);
    else
        ide_end_request(false, group);
}

int ide_register_subdriver(ide_drive& drive, ide_subdriver& subdriver, int version)
{
    {
        irq_guard guard;
        // The test and the assignment share one guard, so that an interrupt cannot change the
        // drive's state between them. A refusal leaves drive and subdriver untouched.
        if (version != 1 || !drive.present || drive.driver || drive.busy || drive.usage)
            return 1;
        drive.driver = &subdriver;
        fill_defaults(subdriver);
    }
    ide_hwif& hwif = *drive.hwif;
    if (drive.autotune != ide_autotune::never) {
        if (subdriver.supports_dma && hwif.dmaproc) {
            hwif.dmaproc(ide_dma_action::off_quietly, drive);
            hwif.dmaproc(ide_dma_action::check, drive);
        }
        drive.overlap = !alone_in_group(drive) && subdriver.supports_overlap;
        drive.nice1 = true;
    }
    drive.revalidate = true;
    ide_add_proc_entries(drive.proc, subdriver_proc, &drive);
    ide_add_proc_entries(drive.proc, subdriver.proc, &drive);
    return 0;
}

int ide_unregister_subdriver(ide_drive& drive)
{
    irq_guard guard;
    if (drive.usage || drive.busy || !drive.driver || drive.driver->busy)
        return 1;
    // The subdriver's proc list is reached through drive.driver, so it must be removed before the
    // pointer is cleared.
    ide_remove_proc_entries(drive.proc, drive.driver->proc);
    ide_remove_proc_entries(drive.proc, subdriver_proc);
    ide_remove_auto_settings(drive);
    drive.driver = nullptr;
    return 0;
}

int ide_replace_subdriver(ide_drive& drive, const char* name)
{
    if (!drive.present || drive.busy || drive.usage)
        return 1;
    if (drive.driver && drive.driver->cleanup(drive))
        return 1;
    // In the first run wants_subdriver lets through only names that contain the request. The
    // second run, with the request cleared, lets any other subdriver take a drive still unclaimed.
    // A result of 1 can therefore also mean that a different subdriver is now attached.
    copy_string(drive.driver_req, name, sizeof drive.driver_req);
    ide_run_modules();
    drive.driver_req[0] = 0;
    ide_run_modules();
    return drive.driver && strings_equal(drive.driver->name, name) ? 0 : 1;
}

ide_drive* ide_scan_devices(ide_media media, const char* name, const ide_subdriver* subdriver, unsigned n)
{
    for (ide_hwif& hwif : ide_hwifs) {
        if (!hwif.present)
            continue;
        for (ide_drive& drive : hwif.drives) {
            // n-- is reached only when all the other tests hold, so it counts matches: n = 1
            // passes over the first and returns the second. A null subdriver finds drives that
            // have none.
            if (drive.present && drive.media == media && drive.driver == subdriver &&
                wants_subdriver(drive, name) && n-- == 0)
                return &drive;
        }
    }
    return nullptr;
}

int ide_register_module(ide_module& module)
{
    if (ide_modules.contains(module))
        return 1;
    ide_modules.push_front(module);
    ide_revalidate_drives();
    return 0;
}

void ide_unregister_module(ide_module& module)
{
    ide_modules.remove(module);
}

void ide_run_modules()
{
    bool any_present = false;
    for (const ide_hwif& hwif : ide_hwifs)
        any_present |= hwif.present;
    if (!any_present && ide_probe) {
        ide_probe->init();
        ide_revalidate_drives();
    }
    for (ide_module& module : ide_modules)
        module.init();
    ide_revalidate_drives();
}

void ide_revalidate_drives()
{
    for (ide_hwif& hwif : ide_hwifs) {
        for (ide_drive& drive : hwif.drives) {
            // The flag is cleared even while ide_initializing is set, so a drive passed over then
            // is not tried again until it is marked anew.
            if (!exchange(drive.revalidate, false) || ide_initializing)
                continue;
            (void)ide_revalidate_disk(make_dev(hwif.major, drive.unit() << ide_partition_bits));
        }
    }
}

int ide_revalidate_disk(dev_t device)
{
    ide_drive* found = get_info_ptr(device);
    if (!found)
        return -ENODEV;
    ide_drive& drive = *found;
    {
        irq_guard guard;
        // One user is tolerated, so a caller that holds the drive open itself can still have it
        // reread. No wake-up is needed on this return, as this call has not set busy.
        if (drive.busy || drive.usage > 1)
            return -EBUSY;
        drive.busy = true;
    }
    ide_hwif& hwif = *drive.hwif;
    unsigned first = drive.unit() << ide_partition_bits;
    for (unsigned partition = 0; partition < ide_minors_per_unit; partition++) {
        disk_partition& entry = drive.part[partition];
        if (entry.nr_sects) {
            dev_t each = make_dev(hwif.major, first + partition);
            // The sync has to come before the buffers are dropped, or unwritten data would be lost
            // with them, and both come before the entry is cleared.
            superblock* sb = get_super(each);
            (void)fsync_dev(each);
            if (sb)
                invalidate_inodes(*sb);
            invalidate_buffers(each);
            set_blocksize(each, BLOCK_SIZE);
        }
        entry = {};
    }
    bool partitioned = drive.media == ide_media::disk || drive.media == ide_media::floppy;
    grok_partitions(*hwif.gd, drive.unit(), partitioned ? ide_minors_per_unit : 1, current_capacity(drive));
    drive.busy = false;
    wake_queue(drive.wqueue);
    return 0;
}
