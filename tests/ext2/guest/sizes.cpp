// Sizes at the edges of what a volume can hold, and writes that find less room than they ask for.
//
// The first argument says what the volume on /dev/hda is: "limits" for one with the large-file feature (its
// block size is read from statfs), "feature_off" for one without it, with a second such volume on
// /dev/hdb, and "first_revision" for one of revision 0, which can hold no file past 2 GB at all.
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

namespace {

constexpr u64 two_gigabytes = u64{1} << 31;

long long seek_to(int fd, u64 position)
{
    long long landed = -1;
    long error =
        kernel_call(call_number::llseek, fd, static_cast<long>(position >> 32),
                    static_cast<long>(position & 0xffffffff), reinterpret_cast<long>(&landed), SEEK_SET);
    return error ? error : landed;
}

// 64-bit lengths go in an even pair of registers.
long truncate_to(const char* path, u64 length)
{
    return kernel_call(call_number::truncate64, reinterpret_cast<long>(path), 0,
                       static_cast<long>(length & 0xffffffff), static_cast<long>(length >> 32));
}

long ftruncate_to(int fd, u64 length)
{
    return kernel_call(call_number::ftruncate64, fd, 0, static_cast<long>(length & 0xffffffff),
                       static_cast<long>(length >> 32));
}

u64 size_of(const char* path)
{
    stat64_record status{};
    CHECK_EQ(kernel_call(call_number::stat64, reinterpret_cast<long>(path), reinterpret_cast<long>(&status)),
             0);
    return static_cast<u64>(status.st_size);
}

u64 free_blocks(const char* path)
{
    statfs_record status{};
    CHECK_EQ(statfs(path, &status), 0);
    return status.f_bfree;
}

// The largest size a file of these blocks can have: every block that the pointers reach, mapped.
u64 largest_for(u32 block_size)
{
    u64 p = block_size / 4;
    return (12 + p + p * p + p * p * p) * block_size;
}

// Each length through both calls: those past the largest size are refused and change nothing.
void truncate_lengths(u32 block_size)
{
    u64 largest = largest_for(block_size);
    const u64 lengths[] = {largest, largest + 1, 999'999'999'999'999, u64{1} << 42, 5 * two_gigabytes};
    int fd = open("/mnt/long", O_RDWR | O_CREAT | O_LARGEFILE, 0644);
    CHECK_GE(fd, 0);
    for (u64 length : lengths) {
        long expected = length <= largest ? 0 : -EFBIG;
        NOTE("length", static_cast<long>(length >> 20));
        CHECK_EQ(truncate_to("/mnt/long", 0), 0);
        CHECK_EQ(truncate_to("/mnt/long", length), expected);
        CHECK_EQ(size_of("/mnt/long"), expected ? 0 : length);
        CHECK_EQ(ftruncate_to(fd, 0), 0);
        CHECK_EQ(ftruncate_to(fd, length), expected);
        CHECK_EQ(size_of("/mnt/long"), expected ? 0 : length);
    }

    // A write is cut at the largest size, and one that starts there is refused.
    CHECK_EQ(ftruncate_to(fd, 0), 0);
    CHECK_EQ(seek_to(fd, largest - 1), static_cast<long long>(largest - 1));
    CHECK_EQ(outcome(write(fd, "ab", 2)), 1);
    CHECK_EQ(size_of("/mnt/long"), largest);
    int appender = open("/mnt/long", O_WRONLY | O_APPEND | O_LARGEFILE);
    CHECK_GE(appender, 0);
    CHECK_EQ(outcome(write(appender, "c", 1)), -EFBIG);
    CHECK_EQ(size_of("/mnt/long"), largest);
    close(appender);
    close(fd);
}

// With one block free, a write of many blocks stores one block's worth and says so; the next finds none.
void short_write(u32 block_size)
{
    static char chunk[32 * 1024];
    int one = open("/mnt/one", O_WRONLY | O_CREAT, 0644);
    CHECK_EQ(outcome(write(one, chunk, block_size)), static_cast<long>(block_size));
    close(one);

    int fill = open("/mnt/fill", O_WRONLY | O_CREAT, 0644);
    CHECK_GE(fill, 0);
    while (write(fill, chunk, sizeof chunk) == static_cast<long>(sizeof chunk)) {
    }
    while (write(fill, chunk, block_size) > 0) {
    }
    CHECK_EQ(outcome(write(fill, chunk, 1)), -ENOSPC);
    close(fill);
    CHECK_EQ(free_blocks("/mnt"), 0u);

    CHECK_EQ(unlink("/mnt/one"), 0);
    CHECK_EQ(free_blocks("/mnt"), 1u);
    for (size_t i = 0; i < sizeof chunk; i++)
        chunk[i] = static_cast<char>(i * 7 + 1);
    int fd = open("/mnt/short", O_RDWR | O_CREAT, 0644);
    CHECK_GE(fd, 0);
    CHECK_EQ(outcome(write(fd, chunk, sizeof chunk)), static_cast<long>(block_size));
    CHECK_EQ(outcome(write(fd, chunk, sizeof chunk)), -ENOSPC);
    CHECK_EQ(size_of("/mnt/short"), block_size);
    static char back[32 * 1024];
    CHECK_EQ(pread(fd, back, sizeof back, 0), static_cast<long>(block_size));
    CHECK_EQ(memcmp(back, chunk, block_size), 0);
    close(fd);
    CHECK_EQ(unlink("/mnt/fill"), 0);
}

// Past 2 GB, by a truncate on one volume and by a write on the other: each turns the feature on.
void past_two_gigabytes_without_the_feature()
{
    CHECK(mkdir("/mnt2", 0755) == 0 || errno == EEXIST);
    CHECK_EQ(mount("/dev/hdb", "/mnt2", "ext2", MS_MGC_VAL, nullptr), 0);
    int fd = open("/mnt/grown", O_RDWR | O_CREAT | O_LARGEFILE, 0644);
    CHECK_EQ(ftruncate_to(fd, two_gigabytes + 5), 0);
    close(fd);
    CHECK_EQ(size_of("/mnt/grown"), two_gigabytes + 5);

    fd = open("/mnt2/written", O_RDWR | O_CREAT | O_LARGEFILE, 0644);
    CHECK_EQ(seek_to(fd, two_gigabytes), static_cast<long long>(two_gigabytes));
    CHECK_EQ(outcome(write(fd, "x", 1)), 1);
    close(fd);
    CHECK_EQ(size_of("/mnt2/written"), two_gigabytes + 1);
    CHECK_EQ(umount("/mnt2"), 0);
}

// Revision 0 has no feature to say that a file is large: sizes stop below 2 GB.
void first_revision_stays_small()
{
    int fd = open("/mnt/small", O_RDWR | O_CREAT | O_LARGEFILE, 0644);
    CHECK_EQ(ftruncate_to(fd, two_gigabytes), -EFBIG);
    CHECK_EQ(truncate_to("/mnt/small", two_gigabytes + 5), -EFBIG);
    CHECK_EQ(ftruncate_to(fd, two_gigabytes - 1), 0);
    CHECK_EQ(ftruncate_to(fd, 0), 0);
    CHECK_EQ(seek_to(fd, two_gigabytes - 2), static_cast<long long>(two_gigabytes - 2));
    CHECK_EQ(outcome(write(fd, "ab", 2)), 1);
    CHECK_EQ(outcome(write(fd, "c", 1)), -EFBIG);
    CHECK_EQ(size_of("/mnt/small"), two_gigabytes - 1);
    close(fd);
}

} // namespace

int main(int argc, char** argv, char**)
{
    const char* mode = argc > 1 ? argv[1] : "";
    CHECK_EQ(mount("/dev/hda", "/mnt", "ext2", MS_MGC_VAL, nullptr), 0);
    if (strcmp(mode, "limits") == 0) {
        statfs_record volume{};
        CHECK_EQ(statfs("/mnt", &volume), 0);
        u32 block_size = static_cast<u32>(volume.f_bsize);
        truncate_lengths(block_size);
        short_write(block_size);
    } else if (strcmp(mode, "feature_off") == 0) {
        past_two_gigabytes_without_the_feature();
    } else if (strcmp(mode, "first_revision") == 0) {
        first_revision_stays_small();
    } else {
        CHECK(!"a known mode");
        NOTE(mode);
    }
    CHECK_EQ(umount("/mnt"), 0);
    checks_done();
    for (;;)
        pause();
}
