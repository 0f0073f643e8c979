// Runs as init: one file on the second drive's volume goes through a seeded sequence of writes, reads,
// truncations up and down, reads and writes through shared mappings, msync, fsync, and closing and opening
// again. A copy of the file is kept in memory, and after every step the whole file is read back and
// compared with it byte for byte. The settings' count is the number of steps.
//
// At the end the file's length and a hash of its bytes are noted for the scenario, which reads the file
// off the unmounted volume:
//
//     final LENGTH HASH
#include "campaign.h"

#include <kavro/abi/mman.h>
#include <support/guest_calls.h>

namespace {

constexpr const char* volume = "/data";
constexpr const char* path = "/data/exercised";
// Past the twelve direct blocks and the first single indirect block of a volume of 1 KB blocks.
constexpr u32 largest = 320 * 1024;
constexpr u32 longest_piece = 16 * 1024;
constexpr u32 page_bytes = 4096;

u8 model[largest]; // the file as it must be; zeros past its end
u8 back[largest];
u8 piece[longest_piece];
// What is left free once the hog is fed: room for about half the file's pages beside the kernel's needs.
constexpr long left_free_kilobytes = 320;
u32 size = 0;
int fd = -1;

enum class step_kind { write, read, truncate, mapped_read, mapped_write, fsync, reopen };
constexpr const char* step_names[] = {"write",        "read",  "truncate", "mapped read",
                                      "mapped write", "fsync", "reopen"};

// The first byte at which the two differ, or `length`.
u32 first_difference(const u8* have, const u8* want, u32 length)
{
    for (u32 at = 0; at < length; at++)
        if (have[at] != want[at])
            return at;
    return length;
}

// mmap gives an error as a small negative number.
bool mapping_failed(void* result)
{
    return static_cast<unsigned long>(reinterpret_cast<long>(result)) > 0xfffff000ul;
}

bool same_bytes(const u8* have, u32 offset, u32 length)
{
    u32 at = first_difference(have, model + offset, length);
    if (at == length)
        return true;
    NOTE("bytes differ at offset", static_cast<long long>(offset + at));
    NOTE("file size", static_cast<long long>(size));
    return false;
}

// Calls that found memory short, and reads and writes that did part of what they were asked.
long shortages = 0;

// With memory this short a call may fail for want of it, having changed nothing; any other failure is
// the exerciser's to report.
bool short_of_memory(long result)
{
    if (result != -1 || errno != ENOMEM)
        return false;
    shortages++;
    return true;
}

// Reads `expected` bytes at the offset with as many calls as it takes, asking for `length`; a call that
// gives less, or finds no memory, is tried again for the rest.
bool read_fully(u8* into, u32 offset, u32 length, u32 expected)
{
    constexpr int most_tries = 100;
    u32 done = 0;
    for (int tries = 0; tries < most_tries; tries++) {
        long got = pread(fd, into + done, length - done, static_cast<off_t>(offset + done));
        if (short_of_memory(got))
            continue;
        if (!CHECK_GE(got, 0) || !CHECK_LE(static_cast<u32>(got), expected - done))
            return false;
        done += static_cast<u32>(got);
        if (done == expected)
            return true;
        if (!CHECK_GT(got, 0)) {
            NOTE("the file ended early at", static_cast<long long>(offset + done));
            return false;
        }
        shortages++;
    }
    NOTE("no memory for a read, again and again");
    return false;
}

bool write_step(soak::generator& random)
{
    u32 offset = random.below(largest);
    u32 length = 1 + random.below(min(longest_piece, largest - offset));
    random.fill(piece, length);
    long written = pwrite(fd, piece, length, static_cast<off_t>(offset));
    if (short_of_memory(written))
        return true;
    if (!CHECK_GT(written, 0) || !CHECK_LE(written, static_cast<long>(length)))
        return false;
    if (written < static_cast<long>(length))
        shortages++;
    memcpy(model + offset, piece, static_cast<size_t>(written));
    size = max(size, offset + static_cast<u32>(written));
    return true;
}

bool read_step(soak::generator& random)
{
    u32 offset = random.below(size + page_bytes);
    u32 length = 1 + random.below(longest_piece);
    u32 expected = offset >= size ? 0 : min(length, size - offset);
    if (!read_fully(piece, offset, length, expected))
        return false;
    return same_bytes(piece, offset, expected);
}

// Often to just inside or just past the old end, where a sector, block or page is cut in two.
bool truncate_step(soak::generator& random)
{
    u32 length = random.one_in(2) ? random.below(largest + 1)
                                  : min(largest, max(size, 700u) - 700 + random.below(1400));
    long result = ftruncate(fd, static_cast<off_t>(length));
    if (short_of_memory(result))
        return true;
    if (!CHECK_EQ(result, 0))
        return false;
    if (length < size)
        memset(model + length, 0, size - length);
    size = length;
    return true;
}

struct mapped_range {
    u32 offset; // of the mapping, page-aligned
    u32 bytes;  // mapped, whole pages
    u32 inside; // of them inside the file
};

mapped_range pick_range(soak::generator& random)
{
    u32 offset = random.below(size) & ~(page_bytes - 1);
    u32 inside = min(size - offset, 1 + random.below(4 * longest_piece));
    return {offset, (inside + page_bytes - 1) & ~(page_bytes - 1), inside};
}

// What lies past the end in the file's last page reads as zeros.
bool mapped_read_step(soak::generator& random)
{
    if (size == 0)
        return true;
    mapped_range range = pick_range(random);
    void* mapped = mmap(nullptr, range.bytes, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(range.offset));
    if (mapping_failed(mapped) && reinterpret_cast<long>(mapped) == -ENOMEM) {
        shortages++;
        return true;
    }
    if (!CHECK(!mapping_failed(mapped)))
        return false;
    const u8* bytes = static_cast<const u8*>(mapped);
    bool sound = same_bytes(bytes, range.offset, range.inside);
    for (u32 at = size - range.offset; sound && at < range.bytes; at++) {
        if (!CHECK_EQ(bytes[at], 0)) {
            NOTE("past the end at offset", static_cast<long long>(range.offset + at));
            sound = false;
        }
    }
    CHECK_EQ(munmap(mapped, range.bytes), 0);
    return sound;
}

bool mapped_write_step(soak::generator& random)
{
    if (size == 0)
        return true;
    mapped_range range = pick_range(random);
    void* mapped =
        mmap(nullptr, range.bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(range.offset));
    if (mapping_failed(mapped) && reinterpret_cast<long>(mapped) == -ENOMEM) {
        shortages++;
        return true;
    }
    if (!CHECK(!mapping_failed(mapped)))
        return false;
    u8* bytes = static_cast<u8*>(mapped);
    u32 from = random.below(range.inside);
    u32 length = 1 + random.below(min(longest_piece, range.inside - from));
    random.fill(piece, length);
    memcpy(bytes + from, piece, length);
    memcpy(model + range.offset + from, piece, length);
    bool sound = true;
    if (random.one_in(2))
        sound = CHECK_EQ(msync(mapped, range.bytes, random.one_in(2) ? MS_SYNC : MS_ASYNC), 0);
    return CHECK_EQ(munmap(mapped, range.bytes), 0) && sound;
}

bool take_step(step_kind kind, soak::generator& random)
{
    switch (kind) {
    case step_kind::write:
        return write_step(random);
    case step_kind::read:
        return read_step(random);
    case step_kind::truncate:
        return truncate_step(random);
    case step_kind::mapped_read:
        return mapped_read_step(random);
    case step_kind::mapped_write:
        return mapped_write_step(random);
    case step_kind::fsync:
        return CHECK_EQ(fsync(fd), 0);
    case step_kind::reopen:
        CHECK_EQ(close(fd), 0);
        fd = open(path, O_RDWR);
        return CHECK_GE(fd, 0);
    }
    return false;
}

// The whole file, as read() and fstat see it.
bool file_matches()
{
    stat_record status{};
    if (!CHECK_EQ(fstat(fd, &status), 0) || !CHECK_EQ(status.st_size, static_cast<off_t>(size)))
        return false;
    return read_fully(back, 0, largest, size) && same_bytes(back, 0, size);
}

long free_kilobytes()
{
    static char text[1024];
    int info = open("/proc/meminfo", O_RDONLY);
    long got = read(info, text, sizeof text - 1);
    close(info);
    if (!CHECK_GT(got, 0))
        return 0;
    text[got] = 0;
    const char* line = strstr(text, "MemFree:");
    return CHECK(line != nullptr) ? strtol(line + strlen("MemFree:"), nullptr, 10) : 0;
}

// The copies are made resident first; the hog then takes the rest but for a little, so that the file's
// pages are evicted and read again all the time.
void keep_memory_short()
{
    mkdir("/proc", 0555);
    CHECK_EQ(mount("proc", "/proc", "proc", MS_MGC_VAL, nullptr), 0);
    memset(model, 0, sizeof model);
    memset(back, 0, sizeof back);
    long hog_bytes = (free_kilobytes() - left_free_kilobytes) * 1024;
    if (hog_bytes <= 0)
        return;
    void* hog = mmap(nullptr, static_cast<size_t>(hog_bytes), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (!CHECK(!mapping_failed(hog)))
        return;
    volatile u8* pages = static_cast<u8*>(hog); // stores that nothing reads would be dropped
    for (long at = 0; at < hog_bytes; at += page_bytes)
        pages[at] = 1;
    NOTE("free kilobytes beside the hog", free_kilobytes());
}

u32 hash_of(const u8* bytes, u32 length)
{
    u32 hash = 2166136261u;
    for (u32 at = 0; at < length; at++)
        hash = (hash ^ bytes[at]) * 16777619u;
    return hash;
}

} // namespace

int main(int, char**, char**)
{
    soak::settings wanted = soak::read_settings();
    soak::volume_type type = soak::read_volume_type();
    soak::mount_volume(type, volume);
    soak::generator random(wanted.seed);

    fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK_GE(fd, 0);
    keep_memory_short();
    // Writes and reads are the most of it; the rest come now and then.
    constexpr step_kind plan[] = {step_kind::write,        step_kind::write,        step_kind::write,
                                  step_kind::read,         step_kind::read,         step_kind::truncate,
                                  step_kind::truncate,     step_kind::mapped_read,  step_kind::mapped_read,
                                  step_kind::mapped_write, step_kind::mapped_write, step_kind::fsync,
                                  step_kind::reopen};
    long steps = 0;
    while (steps < wanted.count) {
        step_kind kind = random.pick(plan);
        steps++;
        if (!take_step(kind, random) || !file_matches()) {
            NOTE(step_names[static_cast<int>(kind)]);
            NOTE("after step", steps);
            break;
        }
    }
    CHECK_EQ(close(fd), 0);

    char line[64];
    snprintf(line, sizeof line, "final %u %u", size, hash_of(model, size));
    NOTE(line);
    snprintf(line, sizeof line, "steps %ld", steps);
    NOTE(line);
    snprintf(line, sizeof line, "shortages %ld", shortages);
    NOTE(line);
    CHECK_EQ(umount(volume), 0);
    checks_done();
    for (;;)
        pause();
}
