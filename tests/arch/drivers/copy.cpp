// The copy, move, fill, string and checksum routines against byte loops: every alignment, the short
// lengths and a few long ones, and for the routines that survive faults, a fault at each position.
//
// Faults come from the guard page behind a virtual area: the data is placed so that its first byte that
// cannot be reached is the one wanted. The init thread may pass kernel addresses as a program's.
#include <asm/checksum.h>
#include <asm/uaccess.h>
#include <kavro/core/initcall.h>
#include <kavro/lib/string.h>
#include <kavro/memory/vmalloc.h>
#include <support/check.h>
#include <support/seeded.h>

namespace {

constexpr size_t area_size = 2 * PAGE_SIZE;
constexpr size_t max_short = 72;
constexpr size_t long_lengths[] = {127, 128, 129, 255, 256, 1000, 4096};
constexpr size_t fault_lengths[] = {1, 2, 3, 7, 8, 9, 31, 33, 64, 129, 300};
constexpr u8 filler = 0xa5;

u8 source_bytes[PAGE_SIZE + 64];
u8 expected[PAGE_SIZE + 64];
u8 actual[PAGE_SIZE + 64];

void fill_pattern(u8* bytes, size_t count, u32 seed)
{
    seeded::congruential sequence{seed};
    for (size_t i = 0; i < count; i++)
        bytes[i] = static_cast<u8>(sequence.high(16));
}

template <typename Test>
void for_each_case(Test test)
{
    for (size_t to_offset = 0; to_offset < 8; to_offset++) {
        for (size_t from_offset = 0; from_offset < 8; from_offset++) {
            for (size_t length = 0; length <= max_short; length++)
                test(to_offset, from_offset, length);
            for (size_t length : long_lengths)
                test(to_offset, from_offset, length);
        }
    }
}

// Counts mismatches rather than checking each byte, so that a fault is one report.
int bad_cases;

void expect_same(const u8* a, const u8* b, size_t count)
{
    if (memcmp(a, b, count) != 0)
        bad_cases++;
}

void copy_and_fill()
{
    fill_pattern(source_bytes, sizeof source_bytes, 7);
    bad_cases = 0;
    for_each_case([](size_t to_offset, size_t from_offset, size_t length) {
        size_t window = to_offset + length + 16;
        for (size_t i = 0; i < window; i++)
            actual[i] = expected[i] = filler;
        for (size_t i = 0; i < length; i++)
            expected[to_offset + i] = source_bytes[from_offset + i];
        bad_cases += memcpy(actual + to_offset, source_bytes + from_offset, length) != actual + to_offset;
        expect_same(actual, expected, window);

        for (size_t i = 0; i < window; i++)
            actual[i] = expected[i] = filler;
        for (size_t i = 0; i < length; i++)
            expected[to_offset + i] = source_bytes[from_offset + i];
        bad_cases += __copy_user(actual + to_offset, source_bytes + from_offset, length) != 0;
        expect_same(actual, expected, window);

        for (size_t i = 0; i < length; i++)
            expected[to_offset + i] = static_cast<u8>(from_offset * 31);
        memset(actual + to_offset, static_cast<int>(from_offset * 31), length);
        expect_same(actual, expected, window);

        for (size_t i = 0; i < length; i++)
            expected[to_offset + i] = 0;
        bad_cases += __bzero(actual + to_offset, length) != 0;
        expect_same(actual, expected, window);
    });
    CHECK_EQ(bad_cases, 0);
}

// Overlapping moves both ways: the overlap from one byte up, the destination below and above.
void overlapping_moves()
{
    bad_cases = 0;
    for (size_t distance = 1; distance <= 20; distance++) {
        for (size_t start = 0; start < 8; start++) {
            for (size_t length = 0; length <= max_short; length++) {
                for (int direction = 0; direction < 2; direction++) {
                    size_t window = start + distance + length + 8;
                    fill_pattern(actual, window, static_cast<u32>(distance * 131 + length));
                    memcpy(expected, actual, window);
                    size_t from = direction ? start : start + distance;
                    size_t to = direction ? start + distance : start;
                    u8 moved[max_short];
                    for (size_t i = 0; i < length; i++)
                        moved[i] = expected[from + i];
                    for (size_t i = 0; i < length; i++)
                        expected[to + i] = moved[i];
                    memmove(actual + to, actual + from, length);
                    expect_same(actual, expected, window);
                }
            }
        }
    }
    CHECK_EQ(bad_cases, 0);
}

// The bytes from `first_bad` on lie in the guard page.
u8* placed_before_guard(u8* area, size_t first_bad)
{
    return area + area_size - first_bad;
}

// The copy stops at the very byte that faults. A read that faults clears the rest of the destination; a
// write that faults leaves it.
void faults_at_each_position(u8* area)
{
    bad_cases = 0;
    int wrong_counts = 0;
    for (size_t alignment = 0; alignment < 4; alignment++) {
        for (size_t length : fault_lengths) {
            for (size_t first_bad = 0; first_bad < length; first_bad++) {
                u8* from = placed_before_guard(area, first_bad);
                memcpy(from, source_bytes + alignment, first_bad);
                for (size_t i = 0; i < length + 8; i++)
                    actual[i] = filler;
                size_t left = copy_from_user(actual + alignment, as_user_ptr<const u8>(from), length);
                wrong_counts += left != length - first_bad;
                for (size_t i = 0; i < length + 8; i++)
                    expected[i] = filler;
                for (size_t i = 0; i < length; i++)
                    expected[alignment + i] = i < first_bad ? source_bytes[alignment + i] : 0;
                expect_same(actual, expected, length + 8);

                u8* to = placed_before_guard(area, first_bad);
                left = copy_to_user(as_user_ptr(to), source_bytes + alignment, length);
                wrong_counts += left != length - first_bad;
                expect_same(to, source_bytes + alignment, first_bad);

                memset(to, filler, first_bad);
                left = clear_user(as_user_ptr(to), length);
                wrong_counts += left != length - first_bad;
                for (size_t i = 0; i < first_bad; i++)
                    bad_cases += to[i] != 0;
            }
        }
    }
    CHECK_EQ(wrong_counts, 0);
    CHECK_EQ(bad_cases, 0);
}

void strings_near_a_fault(u8* area)
{
    int wrong = 0;
    for (size_t room = 1; room <= 40; room++) {
        char* text = reinterpret_cast<char*>(placed_before_guard(area, room));
        for (size_t i = 0; i < room; i++)
            text[i] = 'a' + i % 26;
        char copy[64];
        // No terminator before the guard page: a fault, unless the limit comes first.
        wrong += strncpy_from_user(copy, as_user_ptr<const char>(text), 64) != -EFAULT;
        wrong += strncpy_from_user(copy, as_user_ptr<const char>(text), room) != static_cast<long>(room);
        wrong += strnlen_user(as_user_ptr<const char>(text), 64) != 0;
        wrong += strlen_user(as_user_ptr<const char>(text)) != 0;
        wrong += strnlen_user(as_user_ptr<const char>(text), room - 1) != room;
        // With the terminator as the last reachable byte.
        text[room - 1] = '\0';
        wrong += strncpy_from_user(copy, as_user_ptr<const char>(text), 64) != static_cast<long>(room - 1);
        wrong += memcmp(copy, text, room) != 0;
        wrong += strnlen_user(as_user_ptr<const char>(text), 64) != room;
        wrong += strlen_user(as_user_ptr<const char>(text)) != room;
    }
    CHECK_EQ(wrong, 0);
}

// The ones' complement sum of the bytes as 16-bit little-endian words, from the first byte.
u32 reference_sum(const u8* bytes, size_t length)
{
    u32 sum = 0;
    for (size_t i = 0; i < length; i += 2)
        sum = csum_add(sum, bytes[i] | (i + 1 < length ? bytes[i + 1] << 8 : 0));
    return sum;
}

void checksums(u8* area)
{
    int wrong = 0;
    for (size_t offset = 0; offset < 8; offset++) {
        for (size_t length = 0; length <= 300; length += length < max_short ? 1 : 37) {
            const u8* bytes = source_bytes + offset;
            u32 seed_sum = static_cast<u32>(length * 0x9e3779b9);
            wrong += csum_fold(csum_partial(bytes, length, seed_sum)) !=
                     csum_fold(csum_add(seed_sum, reference_sum(bytes, length)));
            u8* copy = actual;
            wrong += csum_fold(csum_partial_copy(bytes, copy, length, 0)) !=
                     csum_fold(reference_sum(bytes, length));
            wrong += memcmp(copy, bytes, length) != 0;
        }
    }
    for (size_t length : long_lengths)
        wrong += csum_fold(csum_partial(source_bytes, length, 0)) !=
                 csum_fold(reference_sum(source_bytes, length));

    // A fault while reading: the error, and zeros in place of what could not be read.
    for (size_t first_bad = 0; first_bad < 40; first_bad++) {
        u8* from = placed_before_guard(area, first_bad);
        memcpy(from, source_bytes, first_bad);
        u8 copy[64];
        memset(copy, filler, sizeof copy);
        int error = 0;
        u32 sum = csum_copy_from_user(as_user_ptr<const u8>(from), copy, 40, 0, error);
        wrong += error != -EFAULT;
        u8 wanted[40] = {};
        memcpy(wanted, source_bytes, first_bad);
        wrong += memcmp(copy, wanted, 40) != 0;
        wrong += csum_fold(sum) != csum_fold(reference_sum(wanted, 40));
    }
    CHECK_EQ(wrong, 0);
}

void run_copy_checks()
{
    auto* area = static_cast<u8*>(vmalloc(area_size));
    CHECK(area != nullptr);
    copy_and_fill();
    overlapping_moves();
    faults_at_each_position(area);
    strings_near_a_fault(area);
    checksums(area);
    vfree(area);
    checks_done();
}
INITCALL(run_copy_checks);

} // namespace
