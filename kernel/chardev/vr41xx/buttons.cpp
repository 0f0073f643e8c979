// The handheld's buttons: presses and releases of the application buttons on GIU pins, and the power
// switch, as 16-bit codes read from /dev/buttons. Every opener has its own ring of events.
//
// A pin interrupt queues the change it sees and then ignores the pin until a kernel timer, two ticks on,
// finds its level settled. Handlers and the timer queue; readers take events with interrupts off. Only
// open and release change the client list, in process context.
//
// While nobody reads them, the power switch turns the machine off as cleanly as a shutdown does: the
// programs are ended, the volumes written back and made read-only, by a thread of the driver's own,
// because the interrupt cannot wait for a disk. A second press while that goes on halts at once.
#include "record_ring.h"

#include <asm/irq.h>
#include <asm/machine.h>
#include <asm/uaccess.h>
#include <asm/vr41xx.h>
#include <kavro/abi/signal.h>
#include <kavro/abi/vr41xx_input.h>
#include <kavro/chardev/misc.h>
#include <kavro/core/log.h>
#include <kavro/core/sched.h>
#include <kavro/core/signal.h>
#include <kavro/core/system.h>
#include <kavro/core/timer.h>
#include <kavro/core/wait_queue.h>
#include <kavro/lib/string.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/fasync.h>
#include <kavro/vfs/file.h>
#include <kavro/vfs/poll.h>

namespace {

constexpr unsigned buttons_minor = 180;
constexpr unsigned power_switch_irq = 9;
constexpr unsigned pin_count = 32;
constexpr unsigned ring_size = 16;
constexpr u32 first_debounce_ticks = 2;
constexpr register16 power_interrupt{0x0b0000a0};
constexpr flags<irq_flag> button_irq_flags = irq_flag::fast | irq_flag::sample_randomness;

// An event byte: the pin, or `not_a_pin` with the power switch's own bits.
constexpr u8 event_pin = 0x1f;
constexpr u8 not_a_pin = 0x20;
constexpr u8 event_lost = 0x40;
constexpr u8 event_was_down = 0x80;
constexpr u8 power_switch_event = 0xbf;

// Key codes by pin; 0 for a pin that is not watched.
u16 vrbuttons_keymap[pin_count] = {
    0, 0x0104, 0, 0, 0x0003, 0x0004, 0x0001, 0x0002, 0x0005, 0x0100, 0x0101, 0x0102, 0x0103, 0, 0, 0,
    0, 0,      0, 0, 0x0006, 0,      0,      0,      0,      0,      0,      0,      0,      0, 0, 0,
};

struct vrbuttons_client {
    vrbuttons_client* next = nullptr;
    file* owner = nullptr;
    fasync_list async_queue = {};
    wait_queue readers;
    u8 head = 0; // head == tail: empty
    u8 tail = 0;
    u8 events[ring_size] = {};
};

vrbuttons_client* client_list; // in opening order

// The debounce state, as masks by pin. The running batch is kept in the timer's data word.
u32 logical_state;
u32 debouncing;
u32 next_batch;
kernel_timer debounce_timer;

u32 running_batch()
{
    return reinterpret_cast<uintptr_t>(debounce_timer.data);
}

void set_running_batch(u32 pins)
{
    debounce_timer.data = reinterpret_cast<void*>(uintptr_t(pins));
}

u32 pin_levels()
{
    return giu::pin_data[0].read() | u32(giu::pin_data[1].read()) << 16;
}

u8 change_event(unsigned pin)
{
    return pin | (logical_state & 1u << pin ? event_was_down : 0);
}

void vrbuttons_queue_event(u8 event)
{
    for (vrbuttons_client* client = client_list; client; client = client->next) {
        client->events[client->head] = event;
        client->head = (client->head + 1) % ring_size;
        if (client->head == client->tail) {
            client->tail = (client->tail + 1) % ring_size;
            client->events[client->tail] |= event_lost;
        }
        wake_queue_interruptible(client->readers);
        kill_fasync(client->async_queue, SIGIO, POLL_IN);
    }
}

// The power switch's thread, and whether a press with nobody reading has asked it to turn the machine off.
bool power_off_thread_started;
bool power_off_asked;
constinit wait_queue power_off_wanted;

[[noreturn]] int vrbuttons_power_off(void*)
{
    become_daemon("kpowerd", {});
    {
        // Interruptibly, so that the wait does not count as load; no signal can end it.
        scoped_waiter waiter(power_off_wanted, task_state::interruptible);
        for (waiter.prepare(); !read_once(power_off_asked); waiter.prepare())
            waiter.sleep();
    }
    printk(KERN_NOTICE
           "vrbuttons: power switch pressed, ending the programs and writing the volumes back.\n");
    sync_and_halt();
}

void vrbuttons_power_intr(int, void*, exception_frame&)
{
    vrbuttons_queue_event(power_switch_event);
    power_interrupt.write(1);
    if (client_list)
        return;
    if (power_off_asked || !power_off_thread_started)
        machine_halt();
    power_off_asked = true;
    wake_queue(power_off_wanted);
}

void vrbuttons_giu_intr(int irq, void*, exception_frame&)
{
    unsigned pin = irq - first_giu_irq;
    unsigned half = pin / 16;
    u16 bit = 1u << pin % 16;
    {
        // Waiting for the opposite level catches the release after a press, and the press after a release.
        u16 level = giu::active_level[half].read();
        giu::active_level[half].write(giu::pin_data[half].read() & bit ? level & ~bit : level | bit);
    }
    u32 mask = 1u << pin;
    if (!vrbuttons_keymap[pin] || (debouncing & mask))
        return;
    vrbuttons_queue_event(change_event(pin));
    debouncing |= mask;
    if (!running_batch()) {
        set_running_batch(mask);
        debounce_timer.expires = jiffies + first_debounce_ticks;
        add_timer(debounce_timer);
    } else if (debounce_timer.expires == jiffies + first_debounce_ticks) {
        set_running_batch(running_batch() | mask);
    } else {
        next_batch |= mask;
    }
}

// A pin whose level differs from its new logical state changed again during the bounce: its event is
// queued and it is watched for one tick more.
void vrbuttons_debounce(void*)
{
    irq_guard guard;
    u32 batch = running_batch();
    logical_state ^= batch;
    u32 changed = batch & (pin_levels() ^ logical_state);
    debouncing &= ~(batch & ~changed);
    for (unsigned pin = 0; pin < pin_count; pin++)
        if (changed & 1u << pin)
            vrbuttons_queue_event(change_event(pin));
    set_running_batch(next_batch | changed);
    next_batch = 0;
    if (running_batch()) {
        debounce_timer.expires = jiffies + 1;
        add_timer(debounce_timer);
    }
}

void vrbuttons_start()
{
    del_timer(debounce_timer);
    debounce_timer.function = vrbuttons_debounce;
    set_running_batch(0);
    for (unsigned pin = 0; pin < pin_count; pin++) {
        if (!vrbuttons_keymap[pin])
            continue;
        unsigned half = pin / 16;
        u16 bit = 1u << pin % 16;
        if (giu::output_select[half].read() & bit) {
            vrbuttons_keymap[pin] = 0;
            continue;
        }
        {
            irq_guard guard;
            giu::edge_trigger[half].write(giu::edge_trigger[half].read() & ~bit);
            giu::active_level[half].write(giu::active_level[half].read() | bit);
            giu::hold_select[half].write(giu::hold_select[half].read() | bit);
        }
        if (request_irq(first_giu_irq + pin, vrbuttons_giu_intr, button_irq_flags, "vrbuttons", nullptr))
            vrbuttons_keymap[pin] = 0;
    }
}

void vrbuttons_stop()
{
    for (unsigned pin = 0; pin < pin_count; pin++)
        if (vrbuttons_keymap[pin])
            free_irq(first_giu_irq + pin, nullptr);
    next_batch = 0;
    del_timer(debounce_timer);
    set_running_batch(0);
    logical_state = 0;
    debouncing = 0;
}

vrbuttons_client& client_of(file& file)
{
    return *static_cast<vrbuttons_client*>(file.private_data);
}

u16 code_of(u8 event)
{
    u16 code = u16(event & (event_lost | event_was_down)) << 8;
    if (!(event & not_a_pin))
        code += vrbuttons_keymap[event & event_pin];
    return code;
}

loff_t vrbuttons_llseek(file&, loff_t, int)
{
    return -ESPIPE;
}

bool take_event(vrbuttons_client& client, u8& event)
{
    irq_guard guard;
    if (client.head == client.tail)
        return false;
    event = client.events[client.tail];
    client.tail = (client.tail + 1) % ring_size;
    return true;
}

ssize_t vrbuttons_read(file& file, user_ptr<char> buffer, size_t count, loff_t&)
{
    vrbuttons_client& client = client_of(file);
    return read_ring_records<u16>(
        file, client.readers, buffer, count, [&] { return client.head != client.tail; },
        [&](u16& code) {
            u8 event;
            if (!take_event(client, event))
                return false;
            code = code_of(event);
            return true;
        });
}

unsigned vrbuttons_poll(file& file, poll_table* table)
{
    vrbuttons_client& client = client_of(file);
    poll_wait(file, client.readers, table);
    return client.head != client.tail ? poll_readable : 0;
}

int vrbuttons_ioctl(inode&, file&, unsigned, unsigned long)
{
    return -EINVAL;
}

int vrbuttons_open(inode&, file& file)
{
    vrbuttons_client** last = &client_list;
    for (; *last; last = &(*last)->next)
        if ((*last)->owner == &file)
            return -EINVAL;
    void* memory = kmalloc(sizeof(vrbuttons_client), MEM_KERNEL);
    if (!memory)
        return -ENOMEM;
    vrbuttons_client* client = new (memory) vrbuttons_client{};
    client->owner = &file;
    if (!client_list)
        vrbuttons_start();
    *last = client;
    file.private_data = client;
    return 0;
}

int vrbuttons_fasync(int fd, file& file, bool on)
{
    return fasync_update(fd, file, on, client_of(file).async_queue);
}

int vrbuttons_release(inode&, file& file)
{
    vrbuttons_client* client = &client_of(file);
    vrbuttons_fasync(-1, file, false);
    {
        irq_guard guard;
        for (vrbuttons_client** link = &client_list; *link; link = &(*link)->next) {
            if (*link == client) {
                *link = client->next;
                break;
            }
        }
    }
    client->~vrbuttons_client();
    kfree(client);
    if (!client_list)
        vrbuttons_stop();
    file.private_data = nullptr;
    return 0;
}

constinit const file_operations vrbuttons_fops = {
    .llseek = vrbuttons_llseek,
    .read = vrbuttons_read,
    .poll = vrbuttons_poll,
    .ioctl = vrbuttons_ioctl,
    .open = vrbuttons_open,
    .release = vrbuttons_release,
    .fasync = vrbuttons_fasync,
};

misc_device vrbuttons_miscdev = {.minor = buttons_minor, .name = "vrbuttons", .fops = &vrbuttons_fops};

} // namespace

// The power switch is watched from boot, so that it turns off a machine on which nobody reads the buttons.
BOOT_CODE int buttons_dev_init()
{
    if (int error = misc_register(vrbuttons_miscdev))
        return error;
    power_off_thread_started =
        kernel_thread(vrbuttons_power_off, nullptr, CLONE_FS | CLONE_FILES | CLONE_SIGHAND) > 0;
    if (request_irq(power_switch_irq, vrbuttons_power_intr, button_irq_flags, "vrbuttons", nullptr))
        printk("<3>vrbuttons: Unable to get power button IRQ.\n");
    return 0;
}
