// The kernel log: a ring of recent text with a level in front of every line, the consoles that show the
// urgent lines as they come, and panic.
//
// Interrupts are off for every change of the ring, the line state and the console list; that is their only
// lock. Console writes therefore run with interrupts off.
#include <asm/delay.h>
#include <asm/machine.h>
#include <asm/uaccess.h>
#include <kavro/abi/errno.h>
#include <kavro/abi/system.h>
#include <kavro/core/capability.h>
#include <kavro/core/log.h>
#include <kavro/core/sched.h>
#include <kavro/core/softirq.h>
#include <kavro/core/syscalls.h>
#include <kavro/lib/format.h>
#include <kavro/lib/string.h>
#include <kavro/tty/driver.h>
#include <kavro/tty/tty.h>
#include <kavro/vfs/syscalls.h>

namespace {

// Has to stay a power of two, since positions are turned into slots with `ring_mask`: position
// 16390 lands in slot 6.
constexpr u32 ring_size = 16 * KB;
constexpr u32 ring_mask = ring_size - 1;
constexpr size_t line_buffer_size = 1024;
// The length of a prefix such as "<4>". `printk` leaves this much room in front of its text so
// that `log_line` can add one in place.
constexpr size_t prefix_length = 3;

constexpr int default_message_level = 4;
constexpr int minimum_console_level = 1;
constexpr int default_console_level = 7;
constexpr int no_line = -1;

char kernel_log_buffer[ring_size];
// Never reduced to the ring size; the mask is applied on access. Wrapping at 32 bits does no harm,
// because the ring size divides 2^32.
u32 log_ring_start;           // characters ever taken from the front
// Limits what `read_log_tail` returns. Clearing the log only zeroes this count, so the text itself
// stays in the ring for a consuming reader.
u32 log_chars_total;          // logged since the last clear
// Kept from one `printk` to the next, so that the continuation of an unfinished line gets neither
// a new prefix nor another level.
int log_line_level = no_line; // of the unfinished line

char log_line_buffer[line_buffer_size];
// Separate from `log_line_buffer` because `panic` hands this text to `printk` as an argument while
// `printk` formats into that other buffer.
char panic_buffer[line_buffer_size];

// The level that a line's text begins with, or -1.
int level_prefix(const char* text, size_t length)
{
    if (length >= prefix_length && text[0] == '<' && text[1] >= '0' && text[1] <= '7' && text[2] == '>')
        return text[1] - '0';
    return -1;
}

// In a full ring the slot to write is also the slot of the oldest character: with start 5 and
// length 16384 the new character goes into slot 5 and start becomes 6. Callers have interrupts
// off.
void ring_put(char c)
{
    kernel_log_buffer[(log_ring_start + log_ring_length) & ring_mask] = c;
    if (log_ring_length < ring_size)
        log_ring_length++;
    else
        log_ring_start++;
    log_chars_total++;
}

void write_to_consoles(const char* text, size_t length)
{
    for (console& device : console_list) {
        if (device.flags.has(console_flag::enabled) && device.write)
            device.write(device, text, length);
    }
}

// One line, or the unfinished end of the message. `line` has room for a prefix in front of it.
void log_line(char* line, size_t length)
{
    const char* shown = line;
    size_t shown_length = length;
    if (log_line_level == no_line) {
        int level = level_prefix(line, length);
        if (level >= 0) {
            shown += prefix_length;
            shown_length -= prefix_length;
        } else {
            level = default_message_level;
            // Steps back over three bytes that are free by now. For the first line they are the
            // gap that `printk` left; for a later one they are text already logged. In "a\nb\n"
            // the prefix of "b" overwrites "a\n" and the byte before it. `shown` still points past
            // the prefix.
            line -= prefix_length;
            length += prefix_length;
            line[0] = '<';
            line[1] = static_cast<char>('0' + level);
            line[2] = '>';
        }
        log_line_level = level;
    }
    for (size_t i = 0; i < length; i++)
        ring_put(line[i]);
    // A lower number is more urgent. With a console level of 7, levels 0 to 6 are shown; with 1,
    // only level 0 is. The ring gets the line in either case.
    if (log_line_level < console_loglevel)
        write_to_consoles(shown, shown_length);
    if (length > 0 && line[length - 1] == '\n')
        log_line_level = no_line;
}

// Shows the unread part of the ring to one console that has just come.
void replay_log(console& device)
{
    // Longer than a prefix, so a chunk that begins a line holds the whole prefix of that line.
    constexpr size_t chunk_size = 15;
    char chunk[chunk_size + 1];
    int level = log_line_level == no_line ? no_line : log_line_level;
    bool at_line_start = true;
    u32 end = log_ring_start + log_ring_length;
    // Compared with `!=` and not `<`, so the walk still ends properly when the positions wrap at
    // 32 bits. Nothing is consumed.
    for (u32 at = log_ring_start; at != end;) {
        size_t length = 0;
        while (at != end && length < chunk_size) {
            char c = kernel_log_buffer[at++ & ring_mask];
            chunk[length++] = c;
            if (c == '\n')
                break;
        }
        const char* text = chunk;
        // Later chunks of a long line keep the level found in its first chunk. Text without a
        // prefix, such as the rest of a line whose front was overwritten, counts as level 4.
        if (at_line_start) {
            level = level_prefix(chunk, length);
            if (level >= 0) {
                text += prefix_length;
                length -= prefix_length;
            } else {
                level = default_message_level;
            }
        }
        at_line_start = length > 0 && text[length - 1] == '\n';
        if (level < console_loglevel && length > 0)
            device.write(device, text, length);
    }
}

// Types 3 and 4: the newest `count` characters, newest last, without consuming them.
int read_log_tail(user_ptr<char> buffer, int length, bool clear)
{
    u32 count = min(min(static_cast<u32>(length), ring_size), log_chars_total);
    // Reset before the copying starts, so text logged meanwhile counts as new for the next call.
    if (clear)
        log_chars_total = 0;
    u32 end = log_ring_start + log_ring_length;
    u32 copied = 0;
    // Goes from the newest character backwards. If new messages overtake the copy, only the oldest
    // part is lost.
    for (; copied < count; copied++) {
        u32 position = end - 1 - copied;
        char c;
        {
            irq_guard guard;
            u32 newest = log_ring_start + log_ring_length;
            // Positions up to `ring_size` behind the newest end still hold their character; beyond
            // that the slot has been reused. Start plus length is not changed by a consuming read,
            // so consumed text can still be returned here.
            if (newest - position > ring_size)
                break;
            c = kernel_log_buffer[position & ring_mask];
        }
        // Done outside the guard, because a store to user memory may fault and sleep.
        if (put_user(c, buffer + (count - 1 - copied)) != 0)
            return -EFAULT;
    }
    // After an early stop the text sits at the end of its space and is moved to the front. With
    // count 10 and copied 7, bytes 3 to 9 move to 0 to 6; going upwards is right for this overlap.
    if (copied < count) {
        for (u32 i = 0; i < copied; i++) {
            char c;
            if (get_user(c, user_ptr<const char>(buffer + (count - copied + i))) != 0 ||
                put_user(c, buffer + i) != 0)
                return -EFAULT;
        }
    }
    return static_cast<int>(copied);
}

// Type 2: waits for text and consumes it. A store that faults leaves its character unread.
int read_log_consuming(user_ptr<char> buffer, int length)
{
    int error = wait_until_interruptible(log_readers, [] { return read_once(log_ring_length) != 0; });
    if (error)
        return error;
    int moved = 0;
    while (moved < length) {
        char c;
        {
            irq_guard guard;
            // Tested again for each character, since another reader may have emptied the ring
            // after the wait.
            if (log_ring_length == 0)
                break;
            c = kernel_log_buffer[log_ring_start & ring_mask];
        }
        if (put_user(c, buffer + moved) != 0)
            return moved > 0 ? moved : -EFAULT;
        irq_guard guard;
        log_ring_start++;
        log_ring_length--;
        moved++;
    }
    return moved;
}

} // namespace

constinit wait_queue log_readers;
u32 log_ring_length;
int console_loglevel = default_console_level;
int panic_timeout;

constinit slist<console, &console::next> console_list;
console_choice preferred_consoles[max_preferred_consoles];
int selected_console = -1;

int printk(const char* format, ...)
{
    irq_guard guard;
    char* text = log_line_buffer + prefix_length;
    va_list arguments;
    va_start(arguments, format);
    int produced = vsnprintf(text, sizeof log_line_buffer - prefix_length, format, arguments);
    va_end(arguments);

    // Measured afresh, because `produced` can be larger than what fitted: the text is cut at 1020
    // characters.
    size_t length = strlen(text);
    for (size_t at = 0; at < length;) {
        size_t end = at;
        while (end < length && text[end] != '\n')
            end++;
        if (end < length)
            end++;
        // Each line is logged by itself and so can carry its own level. "a\nb" gives "a\n" and
        // then "b", which stays open for the next call.
        log_line(text + at, end - at);
        at = end;
    }
    __wake_up(log_readers, task_state::interruptible | task_state::exclusive);
    return produced;
}

void console_print(const char* text)
{
    irq_guard guard;
    write_to_consoles(text, strlen(text));
}

void console_unblank_all()
{
    for (console& device : console_list) {
        if (device.flags.has(console_flag::enabled) && device.unblank)
            device.unblank();
    }
}

void register_console(console& device)
{
    // No console was chosen, so the first one whose setup succeeds becomes the console device.
    if (selected_console < 0) {
        if (device.index < 0)
            device.index = 0;
        if (!device.setup || device.setup(device, nullptr) == 0) {
            device.flags.set(console_flag::enabled | console_flag::console_device);
            selected_console = 0;
        }
    }
    for (size_t i = 0; i < max_preferred_consoles && preferred_consoles[i].name[0]; i++) {
        console_choice& choice = preferred_consoles[i];
        if (!strings_equal(choice.name, device.name))
            continue;
        // A negative index accepts any choice of that name and takes over its number below.
        if (device.index >= 0 && device.index != choice.index)
            continue;
        if (device.setup && device.setup(device, choice.options) != 0)
            break;
        device.flags.set(console_flag::enabled);
        device.index = static_cast<s16>(choice.index);
        if (static_cast<int>(i) == selected_console)
            device.flags.set(console_flag::console_device);
        break;
    }
    if (!device.flags.has(console_flag::enabled))
        return;

    irq_guard guard;
    // The console device goes to the front; others are put behind the first entry so that they do
    // not displace it.
    if (device.flags.has(console_flag::console_device) || console_list.empty())
        console_list.push_front(device);
    else
        console_list.insert_after(*console_list.first(), device);
    // Still under the guard, so no message can come between joining the list and the replay, to be
    // missed or shown twice.
    if (device.flags.has(console_flag::replay_log))
        replay_log(device);
}

int unregister_console(console& device)
{
    irq_guard guard;
    return console_list.remove(device) ? 0 : 1;
}

void write_message_to_tty(tty* terminal, const char* text)
{
    if (terminal && terminal->driver && terminal->ops().write)
        terminal->ops().write(*terminal, span(reinterpret_cast<const u8*>(text), strlen(text)));
}

int syslog_action(int type, user_ptr<char> buffer, int length)
{
    switch (type) {
    case SYSLOG_CLOSE:
    case SYSLOG_OPEN:
        return 0;
    case SYSLOG_READ:
    case SYSLOG_READ_ALL:
    case SYSLOG_READ_CLEAR:
        if (!buffer || length < 0)
            return -EINVAL;
        if (length == 0)
            return 0;
        if (!access_ok(buffer, length))
            return -EFAULT;
        if (type == SYSLOG_READ)
            return read_log_consuming(buffer, length);
        return read_log_tail(buffer, length, type == SYSLOG_READ_CLEAR);
    case SYSLOG_CLEAR:
        log_chars_total = 0;
        return 0;
    case SYSLOG_CONSOLE_OFF:
        console_loglevel = minimum_console_level;
        return 0;
    case SYSLOG_CONSOLE_ON:
        console_loglevel = default_console_level;
        return 0;
    case SYSLOG_CONSOLE_LEVEL:
        // Level 8 shows everything, as message levels end at 7.
        if (length < 1 || length > 8)
            return -EINVAL;
        console_loglevel = max(length, minimum_console_level);
        return 0;
    default:
        return -EINVAL;
    }
}

long sys_syslog(int type, user_ptr<char> buffer, int length)
{
    // Reading the tail is open to every program. `syslog_action` does not check the privilege
    // itself.
    if (type != SYSLOG_READ_ALL && !capable(capability::sys_admin))
        return -EPERM;
    return syslog_action(type, buffer, length);
}

void panic(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(panic_buffer, sizeof panic_buffer, format, arguments);
    va_end(arguments);
    printk(KERN_EMERG "Kernel panic: %s\n", panic_buffer);
    // Syncing may have to sleep, which neither an interrupt handler nor the idle task can do.
    if (in_interrupt())
        printk(KERN_EMERG "In interrupt handler - not syncing\n");
    else if (current == &idle_task)
        printk(KERN_EMERG "In idle task - not syncing\n");
    else
        sys_sync();
    console_unblank_all();

    // With a timeout of zero or less there is no restart, and the machine stays in the loop below
    // with interrupts on.
    if (panic_timeout > 0) {
        printk(KERN_EMERG "Rebooting in %d seconds..", panic_timeout);
        mdelay(panic_timeout * 1000);
        machine_restart(nullptr);
    }
    irq_enable();
    for (;;) {
    }
}
