// RAM disks and raw devices, seen from a program: fresh units read zeros and keep what they are given
// under memory pressure; raw devices move whole units straight to the disk and refuse the rest.
#include <kavro/abi/block.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

namespace {

constexpr size_t kb = 1024;
alignas(4096) char buffer[200 * kb]; // raw transfers need whole units in memory too

bool all_bytes_are(const char* data, size_t size, char value)
{
    for (size_t i = 0; i < size; i++) {
        if (data[i] != value)
            return false;
    }
    return true;
}

// Fills most of the memory that is left, in a child, and gives the memory back when it ends.
void squeeze_memory(size_t megabytes)
{
    pid_t child = fork();
    if (child == 0) {
        size_t size = megabytes << 20;
        char* memory = static_cast<char*>(
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (reinterpret_cast<long>(memory) == -1)
            _exit(2);
        for (size_t i = 0; i < size; i += 4096)
            memory[i] = 1;
        _exit(0);
    }
    int status = -1;
    CHECK_EQ(waitpid(child, &status, 0), child);
}

void check_ram_disks()
{
    // Read the card first, so that the cache has buffers full of other data to hand out again.
    int card = open("/dev/hdc", O_RDONLY);
    CHECK_GE(card, 0);
    for (int i = 0; i < 10; i++)
        CHECK_EQ(read(card, buffer, sizeof buffer), long(sizeof buffer));
    close(card);

    int fresh = open("/dev/ram2", O_RDONLY);
    CHECK_GE(fresh, 0);
    memset(buffer, 'x', sizeof buffer);
    CHECK_EQ(read(fresh, buffer, sizeof buffer), long(sizeof buffer));
    CHECK(all_bytes_are(buffer, sizeof buffer, 0));
    long sectors = 0;
    CHECK_EQ(ioctl(fresh, BLKGETSIZE, reinterpret_cast<long>(&sectors)), 0);
    CHECK_EQ(sectors, 8192);
    close(fresh);

    int unit = open("/dev/ram1", O_RDWR);
    CHECK_GE(unit, 0);
    for (int round = 0; round < 5; round++) {
        memset(buffer, 'a' + round, sizeof buffer);
        CHECK_EQ(write(unit, buffer, sizeof buffer), long(sizeof buffer));
    }
    squeeze_memory(5);
    CHECK_EQ(lseek(unit, 0, SEEK_SET), 0);
    for (int round = 0; round < 5; round++) {
        CHECK_EQ(read(unit, buffer, sizeof buffer), long(sizeof buffer));
        NOTE("round", round);
        CHECK(all_bytes_are(buffer, sizeof buffer, 'a' + round));
    }
    // Flushing empties the unit, which then reads zeros again; but not while others have it open.
    int second = open("/dev/ram1", O_RDONLY);
    CHECK_EQ(ioctl(unit, BLKFLSBUF), -1);
    CHECK_EQ(errno, EBUSY);
    close(second);
    CHECK_EQ(ioctl(unit, BLKFLSBUF), 0);
    CHECK_EQ(pread(unit, buffer, 4096, 0), 4096);
    CHECK(all_bytes_are(buffer, 4096, 0));
    close(unit);

    CHECK_EQ(mknod("/dev/ram16", S_IFBLK | 0600, make_dev(1, 16)), 0);
    CHECK_EQ(open("/dev/ram16", O_RDONLY), -1);
    CHECK_EQ(errno, ENXIO);
}

int raw_call(int control, unsigned request, int minor, u64 major, u64 block_minor,
             raw_config_request* out = nullptr)
{
    raw_config_request config = {minor, 0x5a5a, major, block_minor};
    int result = ioctl(control, request, reinterpret_cast<long>(&config));
    if (out)
        *out = config;
    return outcome(result);
}

void check_raw_devices()
{
    int control = open("/dev/rawctl", O_RDWR);
    CHECK_GE(control, 0);

    raw_config_request seen{};
    CHECK_EQ(raw_call(control, RAW_GETBIND, 2, 7, 7, &seen), 0);
    CHECK_EQ(seen.block_major, 0u);
    CHECK_EQ(seen.block_minor, 0u);
    CHECK_EQ(seen.padding, 0x5a5au);
    CHECK_EQ(open("/dev/raw2", O_RDONLY), -1);
    CHECK_EQ(errno, ENODEV);

    struct {
        unsigned request;
        int minor;
        u64 major, block_minor;
        int expected;
    } const bindings[] = {
        {RAW_SETBIND, 1, 0, 0, -EINVAL},   {RAW_SETBIND, 1, 256, 0, -EINVAL},
        {RAW_SETBIND, 1, 3, 256, -EINVAL}, {RAW_SETBIND, 0, 3, 0, -EINVAL},
        {RAW_SETBIND, 256, 3, 0, -EINVAL}, {RAW_GETBIND + 2, 1, 3, 0, -EINVAL},
        {RAW_SETBIND, 1, 3, 0, 0},
    };
    for (const auto& binding : bindings) {
        NOTE("minor", binding.minor);
        CHECK_EQ(raw_call(control, binding.request, binding.minor, binding.major, binding.block_minor),
                 binding.expected);
    }
    CHECK_EQ(raw_call(control, RAW_GETBIND, 1, 0, 0, &seen), 0);
    CHECK_EQ(seen.block_major, 3u);

    int raw = open("/dev/raw1", O_RDWR);
    CHECK_GE(raw, 0);
    CHECK_EQ(raw_call(control, RAW_SETBIND, 1, 3, 0), -EBUSY);

    struct {
        off_t position;
        size_t count;
        long expected;
    } const reads[] = {
        {0, 1000, -EINVAL},
        {100, 512, -EINVAL},
        {0, 0, 0},
        {16 << 20, 512, 0},         // the end of the 16 MB disk
        {(16 << 20) + 512, 512, 0}, // beyond it
        {(16 << 20) - 512, 1024, 512},
        {0, 200 * kb, 200 * kb},
    };
    for (const auto& one : reads) {
        NOTE("position", one.position);
        NOTE("count", long(one.count));
        CHECK_EQ(outcome(pread(raw, buffer, one.count, one.position)), one.expected);
    }

    // The pages are pinned for the transfer: the device may only read into memory the program may write.
    void* read_only_page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK_EQ(outcome(pread(raw, read_only_page, 512, 0)), -EACCES);
    CHECK_EQ(outcome(pwrite(raw, read_only_page, 512, 8192)), 512);
    munmap(read_only_page, 4096);
    CHECK_EQ(outcome(pread(raw, read_only_page, 512, 0)), -EFAULT);

    // A write goes to the disk at once, where the scenario looks for it.
    memset(buffer, 'R', 4096);
    memcpy(buffer, "raw write", 9);
    CHECK_EQ(outcome(pwrite(raw, buffer, 4096, 8192)), 4096);
    // Sector 4096 fails to read: a transfer that begins there fails, one that reaches it stops short.
    CHECK_EQ(outcome(pread(raw, buffer, 4096, 4096 * 512)), -EIO);
    CHECK_EQ(outcome(pread(raw, buffer, 4096, 4092 * 512)), 2048);
    // A device that refuses writes fails the first unit as an I/O error, not as the end of the device.
    int disk = open("/dev/hda", O_RDONLY);
    int read_only = 1;
    CHECK_EQ(ioctl(disk, BLKROSET, reinterpret_cast<long>(&read_only)), 0);
    CHECK_EQ(outcome(pwrite(raw, buffer, 4096, 16384)), -EIO);
    read_only = 0;
    CHECK_EQ(ioctl(disk, BLKROSET, reinterpret_cast<long>(&read_only)), 0);
    close(disk);
    close(raw);
    close(control);
}

} // namespace

int main(int, char**, char**)
{
    check_ram_disks();
    check_raw_devices();
    checks_done();
    return 0;
}
