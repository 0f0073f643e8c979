// The real-time clock device: the RTC unit's date and time, its alarm and its periodic interrupt, for the
// one program that holds /dev/rtc open.
//
// The elapsed-time counter counts from 1 January of the epoch year; `rtc_epoch_base` turns it into
// seconds since 1970. The interrupt handler and the readers meet on `vr41xx_rtc_irq_data`, which readers take
// with interrupts off; the counters are read and written with interrupts off too.
#include <asm/irq.h>
#include <asm/uaccess.h>
#include <asm/vr41xx.h>
#include <kavro/abi/poll.h>
#include <kavro/abi/rtc.h>
#include <kavro/abi/signal.h>
#include <kavro/chardev/misc.h>
#include <kavro/core/capability.h>
#include <kavro/core/initcall.h>
#include <kavro/core/log.h>
#include <kavro/core/sched.h>
#include <kavro/core/semaphore.h>
#include <kavro/core/wait_queue.h>
#include <kavro/lib/math.h>
#include <kavro/proc/proc_entry.h>
#include <kavro/vfs/fasync.h>
#include <kavro/vfs/file.h>
#include <kavro/vfs/poll.h>

namespace {

constexpr register16 alarm_compare{0x0b0000c8}; // the lowest of three

constexpr unsigned rtc_minor = 135;
constexpr unsigned alarm_irq = 11;
constexpr unsigned periodic_irq = 4;
constexpr u32 highest_unprivileged_rate = 64;
constexpr u32 shortest_period = 5;

enum class rtc_state : u32 {
    open = 1 << 0,
    periodic_on = 1 << 2,
    alarm_on = 1 << 3,
    daylight_saving = 1 << 4,
};
FLAG_ENUM(rtc_state);

flags<rtc_state> vr41xx_rtc_status;
volatile u32 vr41xx_rtc_irq_data; // interrupts since the last read above bit 8, the last one's causes below
u32 vr41xx_rtc_freq = 1024;
u32 vr41xx_rtc_epoch = 1970;
wait_queue rtc_wait;
fasync_list rtc_async_queue;
semaphore rtc_irq_sem; // turning the interrupts on and off

constexpr s64 vr41xx_rtc_mktime(s64 year, s64 month, s64 day, s64 hours, s64 minutes, s64 seconds)
{
    // Counting months from March puts the leap day at the end of the year.
    month -= 2;
    if (month <= 0) {
        month += 12;
        year -= 1;
    }
    s64 days = year / 4 - year / 100 + year / 400 + 367 * month / 12 + day + 365 * year - 719499;
    return ((days * 24 + hours) * 60 + minutes) * 60 + seconds;
}
static_assert(vr41xx_rtc_mktime(1970, 1, 1, 0, 0, 0) == 0);
static_assert(vr41xx_rtc_mktime(2000, 3, 1, 0, 0, 0) == 951868800);

constexpr bool is_leap(s64 year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

int days_in_month(s64 year, int month)
{
    return month_days[month] + (month == 1 && is_leap(year));
}

void vr41xx_rtc_intr(int, void*, exception_frame&)
{
    // The periodic timer runs whether or not its interrupt is on, so only the causes asked for count.
    u16 wanted = (vr41xx_rtc_status.has(rtc_state::alarm_on) ? rtc::alarm_interrupt : 0) |
                 (vr41xx_rtc_status.has(rtc_state::periodic_on) ? rtc::long2_interrupt : 0);
    u16 causes = rtc::interrupt_status.read() & wanted;
    vr41xx_rtc_irq_data = ((vr41xx_rtc_irq_data + 0x100) & ~0xffu) | causes;
    rtc::interrupt_status.write(causes);
    wake_queue_interruptible(rtc_wait);
    kill_fasync(rtc_async_queue, SIGIO, POLL_IN);
}

// The state bit goes on only with a handler behind it, so that a failed request can be retried. Installing
// the handler allocates its record, which may sleep, so it is made with interrupts on; the semaphore keeps
// another caller from testing the bit in the meantime.
int vr41xx_rtc_irq_on(unsigned irq, rtc_state bit)
{
    sem_guard serialised(rtc_irq_sem);
    int error = 0;
    if (!vr41xx_rtc_status.has(bit))
        error = request_irq(irq, vr41xx_rtc_intr, irq_flag::fast, "rtc", nullptr);
    irq_guard guard;
    if (!error)
        vr41xx_rtc_status |= bit;
    vr41xx_rtc_irq_data = 0;
    return error;
}

void vr41xx_rtc_irq_off(unsigned irq, rtc_state bit)
{
    sem_guard serialised(rtc_irq_sem);
    bool was_on;
    {
        irq_guard guard;
        was_on = vr41xx_rtc_status.has(bit);
        vr41xx_rtc_status.clear(bit);
        vr41xx_rtc_irq_data = 0;
    }
    if (was_on)
        free_irq(irq, nullptr);
}

void vr41xx_rtc_get_time(rtc_time_record& time, register16 counter)
{
    u32 seconds;
    {
        irq_guard guard;
        seconds = vr41xx_rtc_read_seconds(counter);
    }
    time.tm_sec = seconds % 60;
    time.tm_min = seconds / 60 % 60;
    u32 hours = seconds / 3600;
    time.tm_isdst = 0;
    if (vr41xx_rtc_status.has(rtc_state::daylight_saving)) {
        time.tm_isdst = 1;
        hours++;
    }
    time.tm_hour = hours % 24;
    s64 days = hours / 24;
    time.tm_wday = (days + 4) % 7 + 1;

    s64 year = 1970;
    for (;;) {
        int length = is_leap(year) ? 366 : 365;
        if (days < length)
            break;
        days -= length;
        year++;
    }
    time.tm_year = year - 1900;
    time.tm_yday = days + 1;
    int month = 0;
    while (days >= days_in_month(year, month)) {
        days -= days_in_month(year, month);
        month++;
    }
    time.tm_mon = month;
    time.tm_mday = days + 1;
}

// A time before the counter's start or past what 32 bits of seconds hold would wrap, so it is refused.
// Only the clock's own time says whether daylight-saving time is in force; the alarm follows it.
int vr41xx_rtc_set_time(const rtc_time_record& time, register16 counter, bool is_clock)
{
    s64 year = s64(time.tm_year) + 1900;
    if (year < 1970 || time.tm_mon < 0 || time.tm_mon > 11 || time.tm_hour < 0 || time.tm_hour > 24 ||
        time.tm_min < 0 || time.tm_min > 60 || time.tm_sec < 0 || time.tm_sec > 60 || time.tm_mday < 1 ||
        time.tm_mday > days_in_month(year, time.tm_mon))
        return -EINVAL;
    s64 seconds =
        vr41xx_rtc_mktime(year, time.tm_mon + 1, time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec);
    bool daylight_saving =
        is_clock ? time.tm_isdst != 0 : bool(vr41xx_rtc_status.has(rtc_state::daylight_saving));
    if (daylight_saving)
        seconds -= 3600;
    if (seconds < s64(rtc_epoch_base) || seconds > s64(max_of<u32>))
        return -EINVAL;
    if (is_clock) {
        if (daylight_saving)
            vr41xx_rtc_status |= rtc_state::daylight_saving;
        else
            vr41xx_rtc_status.clear(rtc_state::daylight_saving);
    }
    irq_guard guard;
    vr41xx_rtc_write_seconds(u32(seconds), counter);
    return 0;
}

u16 period_of(u32 rate)
{
    return (rate / 2 + rtc::counts_per_second) / rate;
}

// The high half is written too, so that the low half alone sets the period. The timer runs only while
// its interrupt is on: a period of 0 stops it, and nothing else would take its interrupts.
void set_periodic_period(u16 counts)
{
    irq_guard guard;
    rtc::long2_period[0].write(counts);
    rtc::long2_period[1].write(0);
}

loff_t vr41xx_rtc_llseek(file&, loff_t, int)
{
    return -ESPIPE;
}

ssize_t vr41xx_rtc_read(file& file, user_ptr<char> buffer, size_t count, loff_t&)
{
    if (count < sizeof(u32))
        return -EINVAL;
    scoped_waiter waiter(rtc_wait, task_state::interruptible | task_state::exclusive);
    for (;;) {
        waiter.prepare();
        u32 data;
        {
            irq_guard guard;
            data = vr41xx_rtc_irq_data;
            vr41xx_rtc_irq_data = 0;
        }
        if (data) {
            set_current_state(task_state::running);
            return put_user(data, user_ptr<u32>(buffer.address())) ? -EFAULT : ssize_t(sizeof data);
        }
        if (is_nonblocking(file))
            return -EAGAIN;
        if (signal_pending())
            return -ERESTARTSYS;
        waiter.sleep();
    }
}

unsigned vr41xx_rtc_poll(file& file, poll_table* table)
{
    poll_wait(file, rtc_wait, table);
    return vr41xx_rtc_irq_data ? poll_readable : 0;
}

int read_time_record(unsigned long argument, rtc_time_record& time)
{
    return copy_from_user(&time, user_ptr<const void>(argument), sizeof time) ? -EFAULT : 0;
}

int write_time_record(unsigned long argument, const rtc_time_record& time)
{
    return copy_to_user(user_ptr<void>(argument), &time, sizeof time) ? -EFAULT : 0;
}

int set_rate(u32 rate)
{
    if (!rate)
        return -EINVAL;
    if (rate > highest_unprivileged_rate && !capable(capability::sys_resource))
        return -EACCES;
    if (period_of(rate) < shortest_period)
        return -EINVAL;
    vr41xx_rtc_freq = rate;
    if (vr41xx_rtc_status.has(rtc_state::periodic_on))
        set_periodic_period(period_of(rate));
    return 0;
}

int set_epoch(unsigned long year)
{
    if (year < 1970)
        return -EINVAL;
    if (!capable(capability::sys_time))
        return -EACCES;
    vr41xx_rtc_epoch = year;
    rtc_epoch_base = vr41xx_rtc_mktime(year, 1, 1, 0, 0, 0) - vr41xx_rtc_mktime(1970, 1, 1, 0, 0, 0);
    return 0;
}

int vr41xx_rtc_ioctl(inode&, file&, unsigned request, unsigned long argument)
{
    rtc_time_record time = {};
    switch (request) {
    case RTC_AIE_ON:
        return vr41xx_rtc_irq_on(alarm_irq, rtc_state::alarm_on);
    case RTC_AIE_OFF:
        vr41xx_rtc_irq_off(alarm_irq, rtc_state::alarm_on);
        return 0;
    case RTC_PIE_ON:
        if (vr41xx_rtc_freq > highest_unprivileged_rate && !capable(capability::sys_resource))
            return -EACCES;
        if (int error = vr41xx_rtc_irq_on(periodic_irq, rtc_state::periodic_on))
            return error;
        set_periodic_period(period_of(vr41xx_rtc_freq));
        return 0;
    case RTC_PIE_OFF:
        vr41xx_rtc_irq_off(periodic_irq, rtc_state::periodic_on);
        set_periodic_period(0);
        return 0;
    case RTC_ALM_SET:
        if (int error = read_time_record(argument, time))
            return error;
        return vr41xx_rtc_set_time(time, alarm_compare, false);
    case RTC_ALM_READ:
        vr41xx_rtc_get_time(time, alarm_compare);
        return write_time_record(argument, time);
    case RTC_RD_TIME:
        vr41xx_rtc_get_time(time, rtc::elapsed_time);
        return write_time_record(argument, time);
    case RTC_SET_TIME:
        if (!capable(capability::sys_time))
            return -EACCES;
        if (int error = read_time_record(argument, time))
            return error;
        return vr41xx_rtc_set_time(time, rtc::elapsed_time, true);
    case RTC_IRQP_READ:
        return put_user(vr41xx_rtc_freq, user_ptr<u32>(argument));
    case RTC_IRQP_SET:
        return set_rate(argument);
    case RTC_EPOCH_READ:
        return put_user(vr41xx_rtc_epoch, user_ptr<u32>(argument));
    case RTC_EPOCH_SET:
        return set_epoch(argument);
    default:
        return -EINVAL;
    }
}

int vr41xx_rtc_open(inode&, file&)
{
    if (vr41xx_rtc_status.has(rtc_state::open))
        return -EBUSY;
    vr41xx_rtc_status |= rtc_state::open;
    vr41xx_rtc_irq_data = 0;
    return 0;
}

int vr41xx_rtc_fasync(int fd, file& file, bool on)
{
    return fasync_update(fd, file, on, rtc_async_queue);
}

int vr41xx_rtc_release(inode&, file& file)
{
    vr41xx_rtc_irq_off(alarm_irq, rtc_state::alarm_on);
    vr41xx_rtc_irq_off(periodic_irq, rtc_state::periodic_on);
    set_periodic_period(0);
    if (file.f_flags & FASYNC)
        vr41xx_rtc_fasync(-1, file, false);
    vr41xx_rtc_status.clear(rtc_state::open);
    return 0;
}

const char* yes_no(bool on)
{
    return on ? "yes" : "no";
}

void vr41xx_rtc_proc_text(proc_text& text)
{
    rtc_time_record time = {};
    vr41xx_rtc_get_time(time, rtc::elapsed_time);
    text.print("rtc_time\t: %02d:%02d:%02d\nrtc_date\t: %04d-%02d-%02d\nrtc_epoch\t: %04lu\n", time.tm_hour,
               time.tm_min, time.tm_sec, time.tm_year + 1900, time.tm_mon + 1, time.tm_mday,
               static_cast<unsigned long>(vr41xx_rtc_epoch));
    vr41xx_rtc_get_time(time, alarm_compare);
    text.print("alarm time\t: %02d:%02d:%02d\nalarm date\t: %04d-%02d-%02d\n", time.tm_hour, time.tm_min,
               time.tm_sec, time.tm_year + 1900, time.tm_mon + 1, time.tm_mday);
    text.print("DST_enable\t: %s\nalarm_IRQ\t: %s\nperiodic_IRQ\t: %s\nperiodic_freq\t: %ld\n",
               yes_no(vr41xx_rtc_status.has(rtc_state::daylight_saving)),
               yes_no(vr41xx_rtc_status.has(rtc_state::alarm_on)),
               yes_no(vr41xx_rtc_status.has(rtc_state::periodic_on)), static_cast<long>(vr41xx_rtc_freq));
}

void vr41xx_rtc_read_proc(proc_text& text, void*)
{
    vr41xx_rtc_proc_text(text);
}

constinit const file_operations rtc_fops = {
    .llseek = vr41xx_rtc_llseek,
    .read = vr41xx_rtc_read,
    .poll = vr41xx_rtc_poll,
    .ioctl = vr41xx_rtc_ioctl,
    .open = vr41xx_rtc_open,
    .release = vr41xx_rtc_release,
    .fasync = vr41xx_rtc_fasync,
};

misc_device rtc_miscdev = {.minor = rtc_minor, .name = "rtc", .fops = &rtc_fops};

} // namespace

BOOT_CODE void rtc_dev_init()
{
    misc_register(rtc_miscdev);
    create_proc_read_entry("driver/rtc", 0, nullptr, proc_read<vr41xx_rtc_read_proc>);
    set_periodic_period(0);
    vr41xx_rtc_freq = 1024;
    vr41xx_rtc_epoch = 1970;
    printk("<6>VR41xx Real Time Clock Driver v1.0\n");
}
INITCALL(rtc_dev_init);

void vr41xx_rtc_exit()
{
    rtc_epoch_base = 0;
    remove_proc_entry("driver/rtc", nullptr);
    misc_deregister(rtc_miscdev);
}
