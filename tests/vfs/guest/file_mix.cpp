// Applies the seeded mix of writes, mapped stores, msync, truncation, holes and sendfile to a file on a
// second volume, checks it against the model as it goes, and unmounts the volume for the judges.
#include <kavro/abi/mount.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <vfs/file_mix.h>

using namespace file_mix;

namespace {

// What the file should hold. Each step goes to the real file first and then to this model, whose
// size feeds the choice of the next step.
model expected;
// Shared by fill, agrees and main, so its contents last only until the next of them runs.
unsigned char buffer[max_size];

unsigned read_seed()
{
    char text[16] = {};
    int fd = open("/etc/mix_seed", O_RDONLY);
    CHECK_GE(fd, 0);
    CHECK_GT(read(fd, text, sizeof text - 1), 0);
    close(fd);
    unsigned seed = 0;
    // Stops at the first non-digit, such as a newline. The read leaves the last byte zero, so the
    // scan ends inside text.
    for (const char* digit = text; *digit >= '0' && *digit <= '9'; digit++)
        seed = seed * 10 + unsigned(*digit - '0');
    return seed;
}

void fill(unsigned seed, unsigned length)
{
    for (unsigned i = 0; i < length; i++)
        buffer[i] = byte_of(seed, i);
}

// Stores the step's bytes through a shared mapping; with `invalidate` the mapping is dropped by msync.
void store_mapped(int fd, const step& change, bool invalidate)
{
    // mmap takes only page-aligned offsets, so the start is rounded down and the length grows to
    // match. With a page of 4096, position 5000 and length 100 give start 4096, length 1004 and
    // stores from byte 904.
    unsigned start = change.position / page * page;
    unsigned length = change.position + change.length - start;
    void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, start);
    if (!CHECK(reinterpret_cast<long>(mapped) != -1))
        return;
    unsigned char* bytes = static_cast<unsigned char*>(mapped) + (change.position - start);
    for (unsigned i = 0; i < change.length; i++)
        bytes[i] = byte_of(change.seed, i);
    if (invalidate)
        CHECK_EQ(msync(mapped, length, MS_INVALIDATE), 0);
    CHECK_EQ(munmap(mapped, length), 0);
}

void apply(int fd, int source, const step& change)
{
    switch (change.what) {
    // A hole needs no call of its own: a pwrite that starts past the end leaves one.
    case kind::write:
    case kind::hole:
        fill(change.seed, change.length);
        CHECK_EQ(pwrite(fd, buffer, change.length, change.position), long(change.length));
        break;
    case kind::mapped_store:
        store_mapped(fd, change, false);
        break;
    case kind::invalidate:
        store_mapped(fd, change, true);
        break;
    case kind::truncate:
        CHECK_EQ(ftruncate(fd, change.position), 0);
        break;
    case kind::sendfile: {
        // sendfile writes at the descriptor's own position but reads at the given offset, for
        // which the seed serves here. Seed 300 and length 50 must leave offset at 350.
        CHECK_EQ(lseek(fd, change.position, SEEK_SET), long(change.position));
        off_t offset = change.seed;
        CHECK_EQ(kernel_call(call_number::sendfile, fd, source, long(&offset), change.length),
                 long(change.length));
        CHECK_EQ(offset, long(change.seed + change.length));
        break;
    }
    }
}

bool agrees(int fd)
{
    if (!CHECK_EQ(lseek(fd, 0, SEEK_END), long(expected.size)))
        return false;
    // Asks for max_size rather than the expected size, so that surplus bytes would show in the
    // count.
    CHECK_EQ(pread(fd, buffer, max_size, 0), long(expected.size));
    for (unsigned i = 0; i < expected.size; i++)
        if (!CHECK_EQ(buffer[i], expected.bytes[i])) {
            NOTE("at byte", i);
            return false;
        }
    return true;
}

} // namespace

int main(int, char**, char**)
{
    generator random = {read_seed()};
    CHECK_EQ(mount("/dev/hda", "/mnt", "ext2", MS_MGC_VAL, nullptr), 0);
    int source = open("/mnt/source", O_CREAT | O_RDWR | O_TRUNC, 0644);
    for (unsigned i = 0; i < source_size; i++)
        buffer[i] = source_byte(i);
    CHECK_EQ(write(source, buffer, source_size), long(source_size));
    int fd = open("/mnt/mix", O_CREAT | O_RDWR | O_TRUNC, 0644);
    CHECK_GE(fd, 0);

    for (int number = 0; number < steps; number++) {
        step change = next_step(random, expected.size);
        apply(fd, source, change);
        expected.apply(change);
        // Compares after steps 49, 99 and so on; a mismatch therefore comes from the last fifty
        // steps.
        if (number % 50 == 49 && !agrees(fd)) {
            NOTE("after step", number);
            NOTE("kind", int(change.what));
            break;
        }
    }
    agrees(fd);
    CHECK_EQ(fsync(fd), 0);
    CHECK_EQ(close(fd), 0);
    CHECK_EQ(close(source), 0);
    // Both files must be closed by now, since an open one keeps the volume busy.
    CHECK_EQ(umount("/mnt"), 0);
    checks_done();
    for (;;)
        pause();
}
