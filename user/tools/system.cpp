// The tools about processes, volumes, the log, the clock and the machine.
#include "tools.h"
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>

namespace {

// Asks the kernel for its state or for a change, through system calls and the text files under
// /proc, and turns the answers into printed lines and an exit status. The tools share small
// helpers: a signal table for kill, a walk over /proc/mounts for mount and df, a walk over
// /proc/filesystems for mount, and calendar arithmetic for date. Both walks cut a static buffer
// into strings in place, so a visitor that wants to keep a string past its call must copy it.
struct signal_name {
    const char* name;
    int number;
};

constexpr signal_name signal_names[] = {
    {"HUP", SIGHUP},       {"INT", SIGINT},   {"QUIT", SIGQUIT},   {"ILL", SIGILL},   {"TRAP", SIGTRAP},
    {"ABRT", SIGABRT},     {"FPE", SIGFPE},   {"KILL", SIGKILL},   {"BUS", SIGBUS},   {"SEGV", SIGSEGV},
    {"PIPE", SIGPIPE},     {"ALRM", SIGALRM}, {"TERM", SIGTERM},   {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
    {"CHLD", SIGCHLD},     {"PWR", SIGPWR},   {"WINCH", SIGWINCH}, {"URG", SIGURG},   {"IO", SIGIO},
    {"STOP", SIGSTOP},     {"TSTP", SIGTSTP}, {"CONT", SIGCONT},   {"TTIN", SIGTTIN}, {"TTOU", SIGTTOU},
    {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"XCPU", SIGXCPU},   {"XFSZ", SIGXFSZ},
};

// Gives -1 for text that names no signal, so callers test for a negative number and not for zero:
// signal 0 is a valid request, with which kill merely checks that the process can be signalled. A
// number is not looked up in the table; the kernel judges it.
int parse_signal(const char* text)
{
    if (is_digit(text[0])) {
        long number;
        return parse_number(text, number) ? static_cast<int>(number) : -1;
    }
    // "SIGTERM" and "TERM" both match, since the table holds the names without the prefix. Case
    // counts: "term" is not found.
    if (!strncmp(text, "SIG", 3))
        text += 3;
    for (const signal_name& each : signal_names) {
        if (!strcmp(each.name, text))
            return each.number;
    }
    return -1;
}

// Calls visit(device, directory, type, options) for each line of /proc/mounts.
template <typename Visit>
int each_mount(Visit visit)
{
    static char text[4096];
    if (read_small_file("/proc/mounts", text, sizeof text) < 0)
        return -1;
    for (char* line = text; *line;) {
        char* end = strchr(line, '\n');
        if (end)
            *end = 0;
        // Cuts the line at its spaces, so "/dev/hda / ext2 rw 0 0" gives four fields and leaves
        // the rest unread. Lines with fewer than three fields are passed over, and a missing
        // fourth becomes an empty string.
        char* fields[4] = {};
        int count = 0;
        for (char* at = line; *at && count < 4;) {
            fields[count++] = at;
            at += strcspn(at, " ");
            if (*at)
                *at++ = 0;
        }
        if (count >= 3)
            visit(fields[0], fields[1], fields[2], count > 3 ? fields[3] : "");
        // A last line without a newline has been visited by now, and there is nothing behind it to
        // step to.
        if (!end)
            break;
        line = end + 1;
    }
    return 0;
}

constexpr long seconds_per_day = 86400;

// The calendar repeats every 400 years. Its eras begin on a 1 March, so that a leap day ends their years.
constexpr long days_per_era = 146097;
constexpr long days_from_era_to_1970 = 719468; // from 0000-03-01

// Days since 1970-01-01 to a civil date, and back.
void civil_from_days(long days, int& year, int& month, int& day)
{
    days += days_from_era_to_1970;
    // Division truncates toward zero, so a negative count is first lowered by an era less one day
    // to round down. Day -1 then falls in era -1 as its day 146096, not in era 0 with a negative
    // remainder.
    long era = (days >= 0 ? days : days - (days_per_era - 1)) / days_per_era;
    long of_era = days - era * days_per_era;
    // Takes the leap days out before dividing by 365. The last term matters on the last day of an
    // era: 146096 - 100 + 4 - 1 is 145999, which gives year 399, where 146000 would give 400.
    long year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
    long day_of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // The five months from March to July have 153 days together, and the pattern of 31 and 30
    // repeats from August. These integer formulas therefore find the month and its first day
    // without a table.
    long shifted_month = (5 * day_of_year + 2) / 153;
    day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    year = static_cast<int>(year_of_era + era * 400 + (month <= 2));
}

// The inverse of civil_from_days, on the same March years. 2000-02-29 counts as month 11 of 1999:
// era 4, day 146096 of it, and so day 11016; the next day opens era 5 and gives 11017. The date
// must be a real one, as nothing is checked here.
long days_from_civil(int year, int month, int day)
{
    year -= month <= 2;
    long era = (year >= 0 ? year : year - 399) / 400;
    long year_of_era = year - era * 400;
    long day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    long of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * days_per_era + of_era - days_from_era_to_1970;
}

// The clock counts signed 32-bit seconds from 1970, and keeps no time before it.
constexpr long long latest_clock_second = 0x7fffffff;
// The upper end is 2147483647 seconds: 24855 whole days and 11647 seconds, which are 3 hours, 14
// minutes and 7 seconds. This text must change together with latest_clock_second.
constexpr const char* clock_range = "1970-01-01 00:00:00 to 2038-01-19 03:14:07 UTC";

// Beyond any second the clock could hold, so that a long number cannot wrap into range.
constexpr long long far_beyond = 1LL << 40;

enum class date_reading { taken, malformed, no_such_date, out_of_range };

// Reads the digits at `at` and moves past them; false when there are none.
bool take_digits(const char*& at, long long& value)
{
    if (!is_digit(*at))
        return false;
    value = 0;
    // The value is capped at each digit, so the next multiplication by ten stays far inside 64
    // bits however long the number is. The digits are still consumed to the end, so that the
    // caller can check what follows them.
    for (; is_digit(*at); at++)
        value = min(value * 10 + (*at - '0'), far_beyond);
    return true;
}

// Leaves `at` where it is when the separator is not there, which lets read_seconds use it for an
// optional sign.
bool take(const char*& at, char separator)
{
    if (*at != separator)
        return false;
    at++;
    return true;
}

bool leap_year(long long year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, since it indexes the table; read_calendar tests that first in the
// same condition.
int days_in_month(long long year, long long month)
{
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

date_reading read_seconds(const char* text, long long& seconds)
{
    // A minus sign is accepted so that "@-5" is reported by parse_date as outside the clock's
    // range, not as malformed.
    bool negative = take(text, '-');
    if (!take_digits(text, seconds) || *text)
        return date_reading::malformed;
    if (negative)
        seconds = -seconds;
    return date_reading::taken;
}

date_reading read_calendar(const char* text, long long& seconds)
{
    long long year, month, day, hour, minute, second;
    const char* at = text;
    // Each step runs only if the one before succeeded, and the final test refuses trailing text.
    // Field widths are not enforced: "2024-1-5 3:4:5" is read too.
    bool read = take_digits(at, year) && take(at, '-') && take_digits(at, month) && take(at, '-') &&
                take_digits(at, day) && take(at, ' ') && take_digits(at, hour) && take(at, ':') &&
                take_digits(at, minute) && take(at, ':') && take_digits(at, second) && !*at;
    if (!read)
        return date_reading::malformed;
    // A leap second is a second of its minute.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 60)
        return date_reading::no_such_date;
    // Must come before the casts to int below, because a capped year would not fit. It comes after
    // the calendar test, so 10000-02-30 is no such date rather than out of range.
    if (year > 9999)
        return date_reading::out_of_range;
    long long days = days_from_civil(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day));
    // With second 60 the sum runs into the next minute: 2016-12-31 23:59:60 gives the same count
    // as 2017-01-01 00:00:00.
    seconds = days * seconds_per_day + hour * 3600 + minute * 60 + second;
    return date_reading::taken;
}

// Writes `seconds` only when the reading is `taken`. The range is tested on the wide value, before
// it is narrowed to time_t.
date_reading parse_date(const char* text, time_t& seconds)
{
    long long wanted;
    date_reading reading = text[0] == '@' ? read_seconds(text + 1, wanted) : read_calendar(text, wanted);
    if (reading != date_reading::taken)
        return reading;
    if (wanted < 0 || wanted > latest_clock_second)
        return date_reading::out_of_range;
    seconds = static_cast<time_t>(wanted);
    return date_reading::taken;
}

constexpr unsigned shutdown_wait_seconds = 10;

// Shared by poweroff and reboot. Plainly called, it sends `signal` to process 1 and leaves the
// shutdown to init; `command` is used only with -f, which goes to the kernel directly.
int ask_init(const char* name, int signal, u32 command, int argc, char** argv)
{
    bool forced = argc == 2 && !strcmp(argv[1], "-f");
    if (argc > 1 && !forced)
        return usage_error(name);
    if (forced) {
        // Init is bypassed on this path, so cached writes are sent to the volumes here before the
        // machine goes down.
        sync();
        if (reboot(REBOOT_GUARD, REBOOT_COMPANION_1, command, nullptr) < 0)
            return fail(name, "reboot");
        return 0;
    }
    if (kill(1, signal) < 0)
        return fail(name, "init");
    // Init ends every process on its way down; waiting for that keeps the shell from prompting meanwhile.
    sleep(shutdown_wait_seconds);
    return 0;
}

} // namespace

int ps_main(int argc, char**)
{
    if (argc > 1)
        return usage_error("ps");
    int fd = open("/proc", O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return fail("ps", "/proc");
    printf("  PID  PPID S COMMAND\n");
    static char buffer[4096];
    for (;;) {
        // Each call fills the buffer with as many records as fit, and 0 marks the end of the
        // directory. Records vary in length, so the loop below steps by d_reclen.
        int got = getdents(fd, reinterpret_cast<dirent_record*>(buffer), sizeof buffer);
        if (got < 0) {
            close(fd);
            return fail("ps", "/proc");
        }
        if (got == 0)
            break;
        for (int at = 0; at < got;) {
            auto* entry = reinterpret_cast<dirent_record*>(buffer + at);
            // Moves on before the checks, so that each `continue` below goes to the next record
            // and not to the same one again.
            at += entry->d_reclen;
            if (!is_digit(entry->d_name[0]))
                continue;
            char path[64], stat_text[512];
            snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
            // A process can end between the listing and this read; it is then left out, and the
            // listing goes on.
            if (read_small_file(path, stat_text, sizeof stat_text) <= 0)
                continue;
            // "pid (name) state ppid ...": the name may hold spaces, so it ends at the last ')'.
            char* open_paren = strchr(stat_text, '(');
            char* close_paren = strrchr(stat_text, ')');
            if (!open_paren || !close_paren || close_paren[1] != ' ')
                continue;
            *close_paren = 0;
            // In "7 (my sh) S 1", the state stands two characters after the parenthesis and the
            // parent's number four. The test above has made sure of the space between.
            char state = close_paren[2];
            auto pid = static_cast<int>(strtol(stat_text, nullptr, 10));
            auto parent = static_cast<int>(strtol(close_paren + 4, nullptr, 10));
            printf("%5d %5d %c %s\n", pid, parent, state, open_paren + 1);
        }
    }
    close(fd);
    return 0;
}

int kill_main(int argc, char** argv)
{
    int number = SIGTERM;
    int first = 1;
    // A lone "-" is no option. A first argument with more behind the minus is read as a signal, so
    // "kill -9 12" leaves `first` at 2, and "kill -s HUP 12" leaves it at 3.
    if (argc > 1 && argv[1][0] == '-' && argv[1][1]) {
        if (!strcmp(argv[1], "-l")) {
            for (const signal_name& each : signal_names)
                printf("%2d %s\n", each.number, each.name);
            return 0;
        }
        const char* name = argv[1] + 1;
        if (!strcmp(name, "s") && argc > 2) {
            name = argv[2];
            first++;
        }
        number = parse_signal(name);
        if (number < 0) {
            eprintf("kill: %s: no such signal\n", name);
            return 2;
        }
        first++;
    }
    if (first >= argc)
        return usage_error("kill");
    int result = 0;
    // A bad number or a failed call does not stop the rest; `result` keeps the failure for the
    // exit status.
    for (int i = first; i < argc; i++) {
        long pid;
        if (!parse_number(argv[i], pid)) {
            eprintf("kill: %s: not a process number\n", argv[i]);
            result = 1;
            continue;
        }
        if (kill(static_cast<pid_t>(pid), number) < 0)
            result |= fail("kill", argv[i]);
    }
    return result;
}

namespace {

// The options that the kernel takes as flags rather than as the file system's text.
u32 mount_flag(const char* option, size_t length)
{
    static constexpr struct {
        const char* name;
        u32 flag;
    } names[] = {{"ro", MS_RDONLY},     {"remount", MS_REMOUNT}, {"nosuid", MS_NOSUID},
                 {"nodev", MS_NODEV},   {"noexec", MS_NOEXEC},   {"sync", MS_SYNCHRONOUS},
                 {"mand", MS_MANDLOCK}, {"noatime", MS_NOATIME}, {"nodiratime", MS_NODIRATIME}};
    for (const auto& each : names)
        if (strlen(each.name) == length && !strncmp(option, each.name, length))
            return each.flag;
    return 0;
}

// Calls visit(type, needs_device) for each line of /proc/filesystems, "TYPE" or "nodev" and "TYPE" after
// a tab, until it returns true; returns whether one did.
template <typename Visit>
bool each_file_system(Visit visit)
{
    static char text[1024];
    if (read_small_file("/proc/filesystems", text, sizeof text) < 0)
        return false;
    for (char* line = text; *line;) {
        char* end = line + strcspn(line, "\n");
        // Noted before the newline is overwritten, as afterwards the end of a line and the end of
        // the text look alike.
        bool more = *end != 0;
        *end = 0;
        char* name = line;
        for (char* at = line; *at; at++)
            if (*at == '\t')
                name = at + 1;
        // "nodev", a tab and "proc" gives "proc" and false; a tab and "ext2" gives "ext2" and
        // true.
        if (*name && visit(name, strncmp(line, "nodev", 5) != 0))
            return true;
        if (!more)
            break;
        line = end + 1;
    }
    return false;
}

bool is_known_file_system(const char* type)
{
    return each_file_system([&](const char* name, bool) { return !strcmp(name, type); });
}

// Without a type, each type that the kernel lists for a device is tried in turn, until one takes the
// volume or the kernel refuses for a reason other than the volume's form.
int mount_of_any_type(const char* device, const char* directory, u32 flags, const char* data)
{
    bool tried = false;
    int result = -1;
    each_file_system([&](const char* type, bool needs_device) {
        if (!needs_device)
            return false;
        tried = true;
        result = mount(device, directory, type, flags, data);
        // True ends the walk. EINVAL lets the next type have its turn; after the last one,
        // `result` and errno are those of the last attempt, and mount_main reports them.
        return result == 0 || errno != EINVAL;
    });
    // Reached without a try when the list could not be read or names no type for a device, for
    // example while /proc is not mounted.
    return tried ? result : mount(device, directory, "ext2", flags, data);
}

} // namespace

int mount_main(int argc, char** argv)
{
    if (argc == 1) {
        int result =
            each_mount([](const char* device, const char* directory, const char* type, const char* options) {
                printf("%s on %s type %s (%s)\n", device, directory, type, options);
            });
        return result < 0 ? fail("mount", "/proc/mounts") : 0;
    }
    const char* type = nullptr;
    u32 flags = MS_MGC_VAL;
    // Options that are no mount flags go to the file system, which judges them.
    static char data[4096];
    size_t data_length = 0;
    int at = 1;
    // Options come in pairs with their value. A last option without one ends the loop and is
    // counted as an operand, so "mount -t" arrives at the usage error below.
    for (; at + 1 < argc && argv[at][0] == '-'; at += 2) {
        if (!strcmp(argv[at], "-t")) {
            type = argv[at + 1];
        } else if (!strcmp(argv[at], "-o")) {
            // Flags and text gather over every -o. "ro,uid=5,mode=7" sets MS_RDONLY and leaves
            // "uid=5,mode=7" in `data`.
            for (char* option = argv[at + 1]; *option;) {
                size_t length = strcspn(option, ",");
                u32 flag = mount_flag(option, length);
                if (flag)
                    flags |= flag;
                else if (!(length == 2 && !strncmp(option, "rw", 2))) {
                    // The 2 keeps room for a comma and the final zero. `data` starts zeroed and is
                    // only appended to, so it stays terminated.
                    if (data_length + length + 2 > sizeof data) {
                        eprintf("mount: %s: options too long\n", argv[at + 1]);
                        return 2;
                    }
                    if (data_length)
                        data[data_length++] = ',';
                    memcpy(data + data_length, option, length);
                    data_length += length;
                }
                // Steps over the comma only if there is one; otherwise the loop would pass the end
                // of the argument.
                option += length + (option[length] == ',');
            }
        } else {
            return usage_error("mount");
        }
    }
    const char* device = nullptr;
    const char* directory;
    if (argc - at == 2) {
        device = argv[at];
        directory = argv[at + 1];
    } else if (argc - at == 1 && (flags & MS_REMOUNT)) {
        directory = argv[at];
    } else {
        return usage_error("mount");
    }
    const char* options = data_length ? data : nullptr;
    if ((type ? mount(device, directory, type, flags, options)
              : mount_of_any_type(device, directory, flags, options)) == 0)
        return 0;
    const char* what = device ? device : directory;
    // The kernel answers so for a type it does not know, and for a device without a driver.
    if (errno == ENODEV && type && !is_known_file_system(type)) {
        eprintf("mount: %s: unknown file system type\n", type);
        return 1;
    }
    // The file system says why it refuses a volume or an option in the kernel's log.
    if (errno == EINVAL) {
        eprintf("mount: %s: %s; the kernel's log says why (dmesg)\n", what, strerror(errno));
        return 1;
    }
    return fail("mount", what);
}

int umount_main(int argc, char** argv)
{
    if (argc != 2 || argv[1][0] == '-')
        return usage_error("umount");
    return umount(argv[1]) < 0 ? fail("umount", argv[1]) : 0;
}

int df_main(int argc, char**)
{
    if (argc > 1)
        return usage_error("df");
    printf("%-12s %10s %10s %10s  %s\n", "Volume", "1K-blocks", "Used", "Available", "Mounted on");
    int result = 0;
    // A volume that cannot be queried gets a message and a failing status, while the others are
    // still listed.
    int listed = each_mount([&](const char* device, const char* directory, const char*, const char*) {
        statfs_record found;
        if (statfs(directory, &found) < 0) {
            result = fail("df", directory);
            return;
        }
        // The unit is widened to 64 bits before the products: 2000000 blocks of 4096 bytes are
        // 8192000000 bytes, past 32 bits, and print as 8000000.
        u64 unit = found.f_bsize;
        u64 total = found.f_blocks * unit / 1024, free_space = found.f_bfree * unit / 1024;
        // f_bavail leaves out blocks reserved for the superuser, so used and available may add up
        // to less than the total.
        u64 available = found.f_bavail * unit / 1024;
        printf("%-12s %10llu %10llu %10llu  %s\n", device, total, total - free_space, available, directory);
    });
    return listed < 0 ? fail("df", "/proc/mounts") : result;
}

int dmesg_main(int argc, char** argv)
{
    static char text[16384];
    bool clearing = argc == 2 && !strcmp(argv[1], "-c");
    if (argc > 1 && !clearing)
        return usage_error("dmesg");
    int command = clearing ? SYSLOG_READ_CLEAR : SYSLOG_READ_ALL;
    int length = syslog(command, text, sizeof text);
    if (length < 0)
        return fail("dmesg", "the kernel log");
    // Written by its length, since the log is not treated as a terminated string.
    return write_all(1, text, length) < 0 ? fail("dmesg", "standard output") : 0;
}

int date_main(int argc, char** argv)
{
    if (argc == 3 && !strcmp(argv[1], "-s")) {
        time_t seconds;
        switch (parse_date(argv[2], seconds)) {
        case date_reading::taken:
            break;
        case date_reading::malformed:
            eprintf("date: %s: not a date of the form 'YYYY-MM-DD HH:MM:SS' or @seconds\n", argv[2]);
            return 2;
        case date_reading::no_such_date:
            eprintf("date: %s: no such date\n", argv[2]);
            return 1;
        case date_reading::out_of_range:
            eprintf("date: %s: outside what the clock can hold, %s\n", argv[2], clock_range);
            return 1;
        }
        timeval wanted{seconds, 0};
        if (settimeofday(&wanted, nullptr) < 0)
            return fail("date", "the clock");
    } else if (argc != 1) {
        return usage_error("date");
    }
    // Also reached after setting the clock, so -s prints the time as the clock now gives it.
    timeval now;
    gettimeofday(&now, nullptr);
    long days = now.tv_sec / seconds_per_day, second = now.tv_sec % seconds_per_day;
    // Remainders take the sign of the dividend: -1 gives day 0 and second -1, which become day -1
    // and second 86399, or 1969-12-31 23:59:59.
    if (second < 0)
        second += seconds_per_day, days--;
    int year, month, day;
    civil_from_days(days, year, month, day);
    printf("%04d-%02d-%02d %02ld:%02ld:%02ld UTC\n", year, month, day, second / 3600, second / 60 % 60,
           second % 60);
    return 0;
}

int sleep_main(int argc, char** argv)
{
    if (argc != 2)
        return usage_error("sleep");
    char* end;
    long seconds = strtol(argv[1], &end, 10);
    long nanoseconds = 0;
    if (*end == '.') {
        // The first digit after the point is worth 100000000 nanoseconds: "1.25" adds 200000000
        // and 50000000. After nine digits `scale` is 0 and the loop ends; the next loop skips any
        // further digits, so that only other text counts as an error.
        long scale = 100000000;
        for (char* digit = end + 1; is_digit(*digit) && scale; digit++, scale /= 10)
            nanoseconds += (*digit - '0') * scale;
        while (is_digit(*++end))
            ;
    }
    if (*end || seconds < 0) {
        eprintf("sleep: %s: not a number of seconds\n", argv[1]);
        return 2;
    }
    timespec wanted{seconds, nanoseconds};
    // The time left is written back into `wanted`, so a sleep broken by a signal goes on with the
    // remainder instead of starting again.
    while (nanosleep(&wanted, &wanted) < 0) {
        if (errno != EINTR)
            return fail("sleep", argv[1]);
    }
    return 0;
}

int sync_main(int argc, char**)
{
    if (argc > 1)
        return usage_error("sync");
    sync();
    return 0;
}

int poweroff_main(int argc, char** argv)
{
    return ask_init("poweroff", SIGUSR1, REBOOT_POWER_OFF, argc, argv);
}

int reboot_main(int argc, char** argv)
{
    return ask_init("reboot", SIGUSR2, REBOOT_RESTART, argc, argv);
}

int true_main(int argc, char**)
{
    return argc > 1 ? usage_error("true") : 0;
}

int false_main(int argc, char**)
{
    // Even the usage error is nonzero, so the result is a failure with or without arguments.
    return argc > 1 ? usage_error("false") : 1;
}
