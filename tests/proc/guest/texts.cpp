// The kernel's own texts and files: their form, /proc/tty, kmsg, the profile, mount options and what kcore
// shows where there is no memory.
#include <kavro/abi/errno.h>
#include <kavro/abi/poll.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/whole_file.h>

namespace {

// Reads the kernel-wide entries of /proc and compares their form, not their changing values, with
// fixed patterns. The groups of checks run one after another and do not depend on each other's
// results, but the texts share one static buffer, so a pointer from one read is good only until
// the next. Binary entries are read through descriptors of their own. The mount checks add
// temporary instances of the file system and remove them again.
char text[16384];

const char* read_text(const char* path)
{
    CHECK_GE(read_whole(path, text), 0);
    return text;
}

// Looks at the first occurrence only, and accepts it if it begins the text or follows a newline.
bool has_line(const char* all, const char* line)
{
    const char* found = strstr(all, line);
    return found && (found == all || found[-1] == '\n');
}

void kernel_texts()
{
    const char* loadavg = read_text("/proc/loadavg");
    CHECK(strstr(loadavg, "0.00 0.00 0.00 ") == loadavg);
    CHECK(strchr(loadavg, '/') != nullptr);

    const char* cmdline = read_text("/proc/cmdline");
    size_t length = strlen(cmdline);
    // At least two characters are needed, because the checks below look at the last two: a single
    // newline must end the text.
    CHECK_GT(length, 1);
    CHECK_EQ(cmdline[length - 1], '\n');
    CHECK(cmdline[length - 2] != '\n');

    const char* version = read_text("/proc/version");
    CHECK(strstr(version, "Kavro version ") == version);
    const char* stat = read_text("/proc/stat");
    CHECK(strstr(stat, "cpu  ") == stat);
    CHECK(strstr(stat, "\nctxt ") != nullptr);
    CHECK(strstr(stat, "\nprocesses ") != nullptr);
    // 64 counters after the sum on the interrupt line.
    const char* interrupts = strstr(stat, "\nintr ");
    CHECK(interrupts != nullptr);
    int numbers = 0;
    // Starts behind the newline that the pattern matched, or the loop would end at once. A space
    // precedes each number, so the sum and 64 counters make 65 spaces.
    for (const char* at = interrupts + 1; *at && *at != '\n'; at++)
        numbers += *at == ' ';
    CHECK_EQ(numbers, 65);
    CHECK(strstr(read_text("/proc/meminfo"), "MemTotal: ") != nullptr);
    CHECK(strstr(read_text("/proc/uptime"), ".") != nullptr);

    // The fixed entries, newest first, with "self" and the directories after the later registrations.
    int fd = open("/proc", O_RDONLY);
    alignas(8) char buffer[4096];
    int got = getdents(fd, reinterpret_cast<dirent_record*>(buffer), sizeof buffer);
    close(fd);
    const char* order[] = {"bus", "tty", "driver", "fs", "net", "self", "kcore", "kmsg", "execdomains"};
    size_t next = 0;
    // The names need not be adjacent: others between them are passed over. A name that comes too
    // early is missed, which leaves the count short at the end.
    for (int at = 0; at < got && next < sizeof order / sizeof order[0];) {
        auto* entry = reinterpret_cast<dirent_record*>(buffer + at);
        if (!strcmp(entry->d_name, order[next]))
            next++;
        at += entry->d_reclen;
    }
    CHECK_EQ(next, sizeof order / sizeof order[0]);
}

void tty_texts()
{
    const char* drivers = read_text("/proc/tty/drivers");
    CHECK(has_line(drivers, "serial               /dev/tts/%d     4      64 serial\n"));
    CHECK(has_line(drivers, "serial               /dev/cua/%d     5      64 serial:callout\n"));
    CHECK(strstr(drivers, "   2   0-255 pty:master\n") != nullptr);
    CHECK(strstr(drivers, "pty:master\n") != nullptr);
    CHECK(strstr(drivers, "system:/dev/tty\n") != nullptr);
    // This read overwrites the text of the drivers, so the checks on that text have to come before
    // it.
    CHECK(has_line(read_text("/proc/tty/ldiscs"), "n_tty       0\n"));
    CHECK_EQ(access("/proc/tty/driver/serial", R_OK), 0);
    CHECK_EQ(access("/proc/tty/ldisc", F_OK), 0);
}

void kernel_log()
{
    int fd = open("/proc/kmsg", O_RDONLY);
    CHECK_GE(fd, 0);
    pollfd wanted{fd, POLLIN, 0};
    // With a timeout of 0 poll answers at once; a result of 1 means there are messages waiting, so
    // the read below does not block.
    CHECK_EQ(poll(&wanted, 1, 0), 1);
    char buffer[256];
    CHECK_GT(read(fd, buffer, sizeof buffer), 0);
    close(fd);
}

void mount_options()
{
    mkdir("/tmp/a", 0755);
    mkdir("/tmp/b", 0755);
    mkdir("/tmp/c", 0755);
    // Numbers may be hexadecimal, so 0x10 becomes uid 16. In the next two mounts parsing ends at
    // the unknown "foo" and at the stray "x": uid 5 is kept, gid=7 is never reached and stays 0,
    // and the mount itself still succeeds.
    CHECK_EQ(mount("none", "/tmp/a", "proc", 0, "uid=0x10,gid=7"), 0);
    CHECK_EQ(mount("none", "/tmp/b", "proc", 0, "uid=5,foo,gid=7"), 0);
    CHECK_EQ(mount("none", "/tmp/c", "proc", 0, "uid=5x,gid=7"), 0);
    stat_record root;
    CHECK_EQ(stat("/tmp/a", &root), 0);
    CHECK_EQ(root.st_uid, 16u);
    CHECK_EQ(root.st_gid, 7u);
    CHECK_EQ(stat("/tmp/b", &root), 0);
    CHECK_EQ(root.st_uid, 5u);
    CHECK_EQ(root.st_gid, 0u);
    CHECK_EQ(stat("/tmp/c", &root), 0);
    CHECK_EQ(root.st_uid, 5u);
    CHECK_EQ(root.st_gid, 0u);
    CHECK_EQ(access("/tmp/a/self/status", R_OK), 0);
    CHECK_EQ(umount("/tmp/a"), 0);
    CHECK_EQ(umount("/tmp/b"), 0);
    CHECK_EQ(umount("/tmp/c"), 0);
}

// Past RAM the image reads as zeros, where the bytes belong to no memory at all.
void kcore_beyond_memory()
{
    int fd = open("/proc/kcore", O_RDONLY);
    u32 load[8];
    CHECK_EQ(pread(fd, load, sizeof load, 52 + 32), 32);
    stat_record status;
    fstat(fd, &status);
    // Word 1 of the program header is the segment's file offset and word 4 its size in the file,
    // so the sum is where RAM ends in the image.
    u32 ram_end = load[1] + load[4];
    CHECK_EQ(static_cast<u32>(status.st_size) >= ram_end, true);
    u8 bytes[64];
    if (static_cast<u32>(status.st_size) > ram_end + 4096) {
        // Filled with ones first, so that zeros afterwards can only have come from the read.
        memset(bytes, 0xff, sizeof bytes);
        CHECK_EQ(pread(fd, bytes, sizeof bytes, ram_end + 4096), static_cast<ssize_t>(sizeof bytes));
        bool zeros = true;
        for (u8 each : bytes)
            zeros = zeros && each == 0;
        CHECK(zeros);
    }
    // One read that starts in the header and runs into memory.
    CHECK_EQ(pread(fd, bytes, sizeof bytes, load[1] - 32), static_cast<ssize_t>(sizeof bytes));
    close(fd);
}

// pid 2 is a kernel thread: it has no address space and no program.
void kernel_thread_texts()
{
    CHECK(!strcmp(read_text("/proc/2/statm"), "0 0 0 0 0 0 0\n"));
    CHECK(strstr(read_text("/proc/2/status"), "VmSize") == nullptr);
    const char* stat = read_text("/proc/2/stat");
    // Fields 4 on follow the command name's closing parenthesis and the state letter.
    const char* at = strchr(stat, ')');
    CHECK(at != nullptr);
    unsigned long fields[40] = {};
    // Skips the parenthesis, a space, the state letter and another space: four characters, which
    // leads to field 4. The array is indexed by field number, so entries 0 to 3 stay unused.
    at += 4;
    for (int field = 4; field < 40 && *at; field++) {
        char* end;
        fields[field] = strtoul(at, &end, 10);
        // Steps over the separator, but not over the terminating zero, where the loop has to stop.
        at = *end ? end + 1 : end;
    }
    const int zero_fields[] = {23, 24, 26, 27, 28, 29, 30};
    for (int field : zero_fields)
        CHECK_EQ(fields[field], 0ul);
    // Field 25 is the limit on resident memory, not a measure of use, so it is set even without an
    // address space.
    CHECK_GT(fields[25], 0ul);
    char link[64];
    CHECK_EQ(readlink("/proc/2/exe", link, sizeof link), -1);
    CHECK_EQ(errno, ENOENT);
    CHECK(!strcmp(read_text("/proc/2/cmdline"), ""));
}

} // namespace

int main(int, char**, char**)
{
    kernel_texts();
    tty_texts();
    kernel_log();
    mount_options();
    kcore_beyond_memory();
    kernel_thread_texts();
    checks_done();
    return 0;
}
