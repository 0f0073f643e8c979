// Runs as init: the memory devices, one table of what each does, and the random devices.
#include <kavro/abi/random.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/child.h>
#include <support/guest_calls.h>

namespace {

struct device_case {
    const char* path;
    ssize_t read_result; // of a 100-byte read; -errno for a refusal
    ssize_t write_result;
    bool reads_zeros;
    off_t seek_result; // of lseek(fd, 123, SEEK_END)
};

// ENXIO for the minors nobody serves; mem and kmem only with the raw-I/O right, which init has.
constexpr device_case device_cases[] = {
    {"/dev/null", 0, 100, false, 0},        {"/dev/zero", 100, 100, true, 0},
    {"/dev/full", 100, -ENOSPC, true, 0},   {"/dev/urandom", 100, 100, false, 123},
    {"/dev/mem", 100, 100, false, -EINVAL},
};

void memory_device_table()
{
    static char buffer[100];
    for (const device_case& each : device_cases) {
        NOTE(each.path);
        int fd = open(each.path, O_RDWR);
        if (!CHECK_GE(fd, 0))
            continue;
        memset(buffer, 0x5a, sizeof buffer);
        ssize_t got = read(fd, buffer, sizeof buffer);
        CHECK_EQ(outcome(got), each.read_result);
        if (each.reads_zeros) {
            size_t zeros = 0;
            for (char c : buffer)
                zeros += c == 0;
            CHECK_EQ(zeros, sizeof buffer);
        }
        // Writing to mem would scribble on memory: write back what was read, in place.
        if (strcmp(each.path, "/dev/mem") == 0)
            lseek(fd, 0, SEEK_SET);
        ssize_t put = write(fd, buffer, sizeof buffer);
        CHECK_EQ(outcome(put), each.write_result);
        off_t moved = lseek(fd, 123, SEEK_END);
        CHECK_EQ(outcome(moved), each.seek_result);
        close(fd);
    }

    // Minors that nobody serves.
    CHECK_EQ(mknod("/tmp/port", S_IFCHR | 0600, make_dev(1, 4)), 0);
    CHECK_EQ(open("/tmp/port", O_RDWR), -1);
    CHECK_EQ(errno, ENXIO);
    // A misc minor that nobody registered.
    CHECK_EQ(mknod("/tmp/nobody", S_IFCHR | 0600, make_dev(10, 200)), 0);
    CHECK_EQ(open("/tmp/nobody", O_RDWR), -1);
    CHECK_EQ(errno, ENODEV);
}

void memory_edges()
{
    int mem = open("/dev/mem", O_RDONLY);
    CHECK_GE(mem, 0);
    off_t end = lseek(mem, 0, SEEK_SET);
    CHECK_EQ(end, 0);
    // RAM is 16 MB: the last ten bytes, and then nothing.
    static char buffer[100];
    CHECK_EQ(lseek(mem, 16 * 1024 * 1024 - 10, SEEK_SET), 16 * 1024 * 1024 - 10);
    CHECK_EQ(read(mem, buffer, sizeof buffer), 10);
    CHECK_EQ(lseek(mem, 0, SEEK_CUR), 16 * 1024 * 1024);
    CHECK_EQ(read(mem, buffer, sizeof buffer), 0);
    close(mem);

    // Without the raw-I/O right, mem stays shut even to one whom its mode lets in.
    CHECK_EQ(chmod("/dev/mem", 0666), 0);
    run_in_child([&] {
        CHECK_EQ(setuid(100), 0);
        CHECK_EQ(open("/dev/mem", O_RDONLY), -1);
        CHECK_EQ(errno, EPERM);
    });
    chmod("/dev/mem", 0600);

    // A long read of zero into a mapping, and into a read-only one.
    size_t length = 5 * 4096;
    char* area =
        static_cast<char*>(mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    CHECK(reinterpret_cast<long>(area) > 0);
    memset(area, 0x77, length);
    int zero = open("/dev/zero", O_RDONLY);
    CHECK_EQ(read(zero, area + 100, 20000), 20000);
    CHECK_EQ(area[99], 0x77);
    CHECK_EQ(area[100], 0);
    CHECK_EQ(area[20099], 0);
    CHECK_EQ(area[20100], 0x77);
    // Whole pages may now be the shared zero page: writing one gives it a page of its own.
    area[8192] = 1;
    CHECK_EQ(area[8192], 1);
    CHECK_EQ(area[8193], 0);
    int again = open("/dev/zero", O_RDONLY);
    char probe = 9;
    CHECK_EQ(read(again, &probe, 1), 1);
    CHECK_EQ(probe, 0);
    close(again);
    CHECK_EQ(mprotect(area, length, PROT_READ), 0);
    CHECK_EQ(read(zero, area, 20000), -1);
    CHECK_EQ(errno, EFAULT);
    close(zero);
    munmap(area, length);
}

// Crediting through either request keeps the count within the pool's 4096 bits, however large the credit.
void credits(int random)
{
    struct {
        int before, bits, after;
    } const cases[] = {
        {100, 50, 150},           {4000, 200, 4096},    {100, 0x7fffffff, 4096},
        {4096, 0x7fffffff, 4096}, {100, 1 << 30, 4096}, {100, -10000, 0},
    };
    for (auto [before, bits, after] : cases) {
        for (int with_data = 0; with_data < 2; with_data++) {
            NOTE("credit", bits);
            CHECK_EQ(ioctl(random, RNDZAPENTCNT), 0);
            int start = before;
            CHECK_EQ(ioctl(random, RNDADDTOENTCNT, long(&start)), 0);
            struct {
                random_pool_header header;
                char data[4];
            } entropy = {{bits, sizeof entropy.data}, {1, 2, 3, 4}};
            if (with_data)
                CHECK_EQ(outcome(ioctl(random, RNDADDENTROPY, long(&entropy))), bits < 0 ? -EINVAL : 0);
            else
                CHECK_EQ(ioctl(random, RNDADDTOENTCNT, long(&bits)), 0);
            int count = -1;
            CHECK_EQ(ioctl(random, RNDGETENTCNT, long(&count)), 0);
            CHECK_EQ(count, with_data && bits < 0 ? before : after);
        }
    }
}

void random_devices()
{
    int random = open("/dev/random", O_RDONLY | O_NONBLOCK);
    CHECK_GE(random, 0);
    CHECK_EQ(ioctl(random, RNDZAPENTCNT), 0);
    int count = -1;
    CHECK_EQ(ioctl(random, RNDGETENTCNT, long(&count)), 0);
    CHECK_EQ(count, 0);
    static char buffer[1000];
    CHECK_EQ(read(random, buffer, sizeof buffer), -1);
    CHECK_EQ(errno, EAGAIN);
    pollfd watched = {random, POLLIN | POLLOUT, 0};
    CHECK_EQ(poll(&watched, 1, 0), 1);
    CHECK_EQ(watched.revents, short(POLLOUT));

    // A reader that blocks until the pool is credited.
    pid_t reader = fork();
    if (reader == 0) {
        int blocking = open("/dev/random", O_RDONLY);
        _exit(read(blocking, buffer, sizeof buffer) == 5 ? 0 : 1);
    }
    sleep_ms(200);
    int status = -1;
    CHECK_EQ(waitpid(reader, &status, WNOHANG), 0);
    int bits = 40;
    CHECK_EQ(ioctl(random, RNDADDTOENTCNT, long(&bits)), 0);
    wait_for_clean_exit(reader);

    // The count is bounded on both sides; a read takes at most 340 bytes.
    bits = 1 << 30;
    CHECK_EQ(ioctl(random, RNDADDTOENTCNT, long(&bits)), 0);
    CHECK_EQ(ioctl(random, RNDGETENTCNT, long(&count)), 0);
    CHECK_EQ(count, 4096);
    CHECK_EQ(read(random, buffer, sizeof buffer), 340);
    bits = -10000;
    CHECK_EQ(ioctl(random, RNDADDTOENTCNT, long(&bits)), 0);
    CHECK_EQ(ioctl(random, RNDGETENTCNT, long(&count)), 0);
    CHECK_EQ(count, 0);

    // urandom never waits, and writes mix in without credit.
    int urandom = open("/dev/urandom", O_RDWR);
    CHECK_EQ(read(urandom, buffer, sizeof buffer), ssize_t(sizeof buffer));
    size_t differing = 0;
    for (size_t i = 1; i < sizeof buffer; i++)
        differing += buffer[i] != buffer[0];
    CHECK_GT(differing, 900u);
    CHECK_EQ(write(urandom, buffer, 65), 65);
    CHECK_EQ(ioctl(random, RNDGETENTCNT, long(&count)), 0);
    CHECK_EQ(count, 0);
    CHECK_EQ(read(urandom, reinterpret_cast<void*>(16), 10), -1);
    CHECK_EQ(errno, EFAULT);

    // Only the administrator may credit.
    pid_t child = fork();
    if (child == 0) {
        if (setuid(100) != 0)
            _exit(1);
        int bits_asked = 8;
        _exit(failed_with(ioctl(random, RNDADDTOENTCNT, long(&bits_asked)), EPERM) ? 0 : 1);
    }
    wait_for_clean_exit(child);
    close(urandom);
    credits(random);
    close(random);
}

} // namespace

int main(int, char**, char**)
{
    memory_device_table();
    memory_edges();
    random_devices();
    checks_done(0);
    for (;;)
        pause();
}
