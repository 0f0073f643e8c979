// The touch panel: the panel unit's automatic scan, run while /dev/tpanel is open, turned into pen
// records and coordinate samples that all openers share in one ring.
//
// The interrupt handler fills the ring and readers empty it, each access with interrupts off. A record
// read by one opener is gone for the others. The open count changes in process context only.
#include "record_ring.h"

#include <asm/irq.h>
#include <asm/uaccess.h>
#include <asm/vr41xx.h>
#include <kavro/abi/signal.h>
#include <kavro/abi/vr41xx_input.h>
#include <kavro/chardev/misc.h>
#include <kavro/chardev/random.h>
#include <kavro/core/log.h>
#include <kavro/core/sched.h>
#include <kavro/core/wait_queue.h>
#include <kavro/vfs/fasync.h>
#include <kavro/vfs/file.h>
#include <kavro/vfs/poll.h>

namespace {

constexpr unsigned tpanel_minor = 11;
constexpr unsigned tpanel_irq = 13;

constexpr register16 clock_mask{0x0b000060};
constexpr register16 control{0x0b000122};
constexpr register16 interrupt_status{0x0b000124};
constexpr register16 interval_register{0x0b000126};
constexpr register16 stable_register{0x0b000128};
constexpr register16 page_buffers[2][4] = {
    {{0x0b0002a0}, {0x0b0002a2}, {0x0b0002a4}, {0x0b0002a6}},
    {{0x0b0002a8}, {0x0b0002aa}, {0x0b0002ac}, {0x0b0002ae}},
};
constexpr register16 analog_buffers[2] = {{0x0b0002bc}, {0x0b0002be}};

// A reading of the converter: ten bits.
constexpr u32 sample_bits = 0x3ff;

constexpr u16 unit_clock = 1 << 0;
constexpr u16 pen_is_down = 0x2000;
constexpr u16 sources = 0x7d;

// Control values: scanning while the pen is up, and the two halves of a restart.
constexpr u16 standby = 0x322;
constexpr u16 standby_scanning = 0x326;
constexpr u16 stopped = 0x22;
constexpr u16 pen_down_idle = 0x62;
constexpr u16 pen_down_scanning = 0x66;

enum : u16 {
    pen_change = 1 << 0,
    scan_problem = 1 << 2,
    page0_full = 1 << 3,
    page1_full = 1 << 4,
    other_causes = 0x60,
    sample_lost = 1 << 15,
    handled = 0x807d,
};

// Ring record flags, in its first word.
constexpr u32 pen_record = 1u << 31;
constexpr u32 down_or_sample = 1u << 30;
constexpr u32 records_lost = 1u << 29;
constexpr u32 scan_restarted = 1u << 28;
constexpr u32 lost_count = 0xff;

constexpr unsigned ring_words = 128;
constexpr u32 units_of_30us = 30;
constexpr u32 interval_limit = 2048;
constexpr u32 stable_limit = 64;

u32 ring[ring_words];
unsigned ring_head; // head == tail: empty; both move by 2
unsigned ring_tail;
u32 scan_restart; // 0 or 1, given to the next record queued
bool last_pen_state;
wait_queue tpanel_wait;
fasync_list tpanel_async_queue;
int open_count;
bool queued_any; // in this interrupt

void vr41xxtpanel_queue(u32 first, u32 second)
{
    ring[ring_head] = first | scan_restart << 28;
    ring[ring_head + 1] = second;
    ring_head = (ring_head + 2) % ring_words;
    if (ring_head == ring_tail) {
        u32 dropped = ring[ring_tail];
        ring_tail = (ring_tail + 2) % ring_words;
        u32 lost = dropped & lost_count;
        if (!(dropped & pen_record) && lost < lost_count)
            lost++;
        u32& oldest = ring[ring_tail];
        oldest = (oldest & ~lost_count) | lost | (dropped & (scan_restarted | records_lost)) | records_lost;
    }
    scan_restart = 0;
    queued_any = true;
}

void queue_sample(unsigned page)
{
    u32 first = down_or_sample | (page_buffers[page][1].read() & sample_bits) << 18 |
                (page_buffers[page][0].read() & sample_bits) << 8;
    u32 second = u32(page_buffers[page][3].read()) << 20 |
                 (page_buffers[page][2].read() & sample_bits) << 10 |
                 (analog_buffers[page].read() & sample_bits);
    vr41xxtpanel_queue(first, second);
}

bool read_pen(bool& change_pending)
{
    bool down = control.read() & pen_is_down;
    if (down != last_pen_state)
        change_pending = true;
    last_pen_state = down;
    return down;
}

void vr41xxtpanel_intr(int, void*, exception_frame&)
{
    control.write(standby_scanning);
    u32 status = interrupt_status.read() & handled;
    if (!status)
        return;
    queued_any = false;
    bool change_pending = false;
    while (status) {
        bool down = read_pen(change_pending);
        if (status & pen_change)
            interrupt_status.write(pen_change);
        if ((status & (scan_problem | page0_full | page1_full)) == scan_problem &&
            (!change_pending || !down)) {
            interrupt_status.write(scan_problem);
            control.write(stopped);
            down = read_pen(change_pending);
            control.write(down ? pen_down_idle : standby);
            control.write(down ? pen_down_scanning : standby_scanning);
            scan_restart = 1;
        }
        if (change_pending && (down || !(status & (page0_full | page1_full)))) {
            vr41xxtpanel_queue(down ? pen_record | down_or_sample : pen_record, 0);
            change_pending = false;
        }
        if (status & other_causes)
            interrupt_status.write(other_causes);
        if ((status & page0_full) && (status & (sample_lost | page1_full)) != (sample_lost | page1_full)) {
            queue_sample(0);
            interrupt_status.write(page0_full);
        }
        if (status & page1_full) {
            queue_sample(1);
            interrupt_status.write(page1_full);
        }
        status = (interrupt_status.read() & handled) | (change_pending ? pen_change : 0);
    }
    if (queued_any) {
        unsigned last = (ring_head + ring_words - 2) % ring_words;
        add_mouse_randomness(ring[last]);
        if (ring[last + 1])
            add_mouse_randomness(ring[last + 1]);
        wake_queue_interruptible(tpanel_wait);
        kill_fasync(tpanel_async_queue, SIGIO, POLL_IN);
    }
}

bool take_record(touch_record& record)
{
    irq_guard guard;
    if (ring_head == ring_tail)
        return false;
    u32 first = ring[ring_tail];
    u32 second = ring[ring_tail + 1];
    ring_tail = (ring_tail + 2) % ring_words;
    record = {
        .what = u16((((first >> 16) & 0xf000) | (first & 0xff)) ^ 0x8000),
        .buffer1 = u16((first >> 18) & sample_bits),
        .buffer0 = u16((first >> 8) & sample_bits),
        .buffer3 = u16((second >> 20) & sample_bits),
        .buffer2 = u16((second >> 10) & sample_bits),
        .analog = u16(second & sample_bits),
    };
    return true;
}

ssize_t vr41xxtpanel_read(file& file, user_ptr<char> buffer, size_t count, loff_t&)
{
    return read_ring_records<touch_record>(
        file, tpanel_wait, buffer, count, [] { return ring_head != ring_tail; }, take_record);
}

unsigned vr41xxtpanel_poll(file& file, poll_table* table)
{
    poll_wait(file, tpanel_wait, table);
    return ring_head != ring_tail ? poll_readable : 0;
}

int vr41xxtpanel_ioctl(inode&, file&, unsigned request, unsigned long argument)
{
    touch_timing timing;
    switch (request) {
    case TPANEL_GET_TIMING:
        timing = {interval_register.read() * units_of_30us, stable_register.read() * units_of_30us};
        break;
    case TPANEL_SET_TIMING: {
        if (copy_from_user(&timing, user_ptr<const void>(argument), sizeof timing))
            return -EFAULT;
        u32 interval = (timing.interval + 15) / units_of_30us;
        u32 stable = (timing.stable_time + 15) / units_of_30us;
        if (timing.interval > ~u32(0) - 15 || timing.stable_time > ~u32(0) - 15 ||
            interval >= interval_limit || stable >= stable_limit)
            return -EINVAL;
        interval_register.write(interval);
        stable_register.write(stable);
        timing = {interval * units_of_30us, stable * units_of_30us};
        break;
    }
    default:
        return -EINVAL;
    }
    return copy_to_user(user_ptr<void>(argument), &timing, sizeof timing) ? -EFAULT : 0;
}

int vr41xxtpanel_open(inode&, file&)
{
    if (open_count++)
        return 0;
    clock_mask.write(clock_mask.read() | unit_clock);
    icu::touch_mask.write(0);
    last_pen_state = false;
    control.write(standby);
    interval_register.write(333);
    stable_register.write(16);
    {
        irq_guard guard;
        ring_tail = ring_head;
    }
    icu::touch_mask.write(sources);
    interrupt_status.write(sources);
    if (request_irq(tpanel_irq, vr41xxtpanel_intr, {}, "vr41xxtpanel", nullptr)) {
        open_count--;
        return -EBUSY;
    }
    control.write(standby_scanning);
    return 0;
}

int vr41xxtpanel_fasync(int fd, file& file, bool on)
{
    return fasync_update(fd, file, on, tpanel_async_queue);
}

int vr41xxtpanel_release(inode&, file& file)
{
    vr41xxtpanel_fasync(-1, file, false);
    if (--open_count)
        return 0;
    icu::touch_mask.write(0);
    control.write(0);
    free_irq(tpanel_irq, nullptr);
    clock_mask.write(clock_mask.read() & ~unit_clock);
    return 0;
}

constinit const file_operations tpanel_fops = {
    .read = vr41xxtpanel_read,
    .poll = vr41xxtpanel_poll,
    .ioctl = vr41xxtpanel_ioctl,
    .open = vr41xxtpanel_open,
    .release = vr41xxtpanel_release,
    .fasync = vr41xxtpanel_fasync,
};

misc_device vr41xxtpanel_miscdev = {.minor = tpanel_minor, .name = "vr41xxtpanel", .fops = &tpanel_fops};

} // namespace

BOOT_CODE int tpanel_dev_init()
{
    control.write(2);
    open_count = 0;
    ring_head = ring_tail = 0;
    printk("<6>VR41xx touch panel initialized, using IRQ %d.\n", tpanel_irq);
    misc_register(vr41xxtpanel_miscdev);
    clock_mask.write(clock_mask.read() & ~unit_clock);
    return 0;
}
