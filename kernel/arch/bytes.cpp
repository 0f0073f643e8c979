// The byte-moving routines that need no assembly: overlapping moves, a program's strings and checksums.
#include <asm/checksum.h>
#include <asm/uaccess.h>
#include <kavro/lib/string.h>

namespace {

template <typename Unit>
void copy_backwards(void* to, const void* from, size_t bytes)
{
    // Starts at the last unit, so that overlapping source bytes are read before they are
    // overwritten.
    for (size_t i = bytes / sizeof(Unit); i-- > 0;)
        static_cast<Unit*>(to)[i] = static_cast<const Unit*>(from)[i];
}

// The bytes that the current task may read from here on.
size_t user_room(user_ptr<const char> start)
{
    // With this mask there is no user limit to respect, so the room is practically endless.
    if (current->thread.user_space_mask == any_address_mask)
        return max_of<long>;
    return start.address() < user_space_end ? user_space_end - start.address() : 0;
}

// The carries are counted apart and added at the end, which saves waiting for each.
struct word_sum {
    u32 low = 0;
    u32 carries = 0;

    void add(u32 word)
    {
        low += word;
        // A sum that wrapped is smaller than what was added: 0xffffffff + 2 gives 1, which counts
        // one carry.
        carries += low < word;
    }

    // The caller makes sure that enough bytes are left and that the address suits the unit.
    template <typename Unit, size_t Count = 1>
    void take(const u8*& bytes, size_t& length)
    {
#pragma unroll
        for (size_t i = 0; i < Count; i++)
            add(reinterpret_cast<const Unit*>(bytes)[i]);
        bytes += Count * sizeof(Unit);
        length -= Count * sizeof(Unit);
    }

    u16 folded() const { return ~csum_fold(csum_add(low, carries)); }
};

} // namespace

void* memmove(void* to, const void* from, size_t count)
{
    // Unsigned, so a target below the source wraps to a huge distance and one test covers it
    // together with ranges that do not meet. Moving 8 bytes from 100 to 104 gives 4 and must go
    // backwards.
    if (address_of(to) - address_of(from) >= count)
        return memcpy(to, from, count);
    // Joined by "or", one low bit set in either address or in the count rules out whole words.
    if (is_aligned(address_of(to) | address_of(from) | count, sizeof(u32)))
        copy_backwards<u32>(to, from, count);
    else
        copy_backwards<u8>(to, from, count);
    return to;
}

// The result counts the terminator, so "abc" gives 4. 0 means an unreadable string, and limit + 1
// that no terminator came within the limit.
size_t __strnlen_user_asm(user_ptr<const char> text, size_t limit)
{
    size_t room = user_room(text);
    for (size_t i = 0; i < min(limit, room); i++) {
        char c;
        if (guarded_load(c, text.address() + i))
            return 0;
        if (c == '\0')
            return i + 1;
    }
    return room != 0 && limit <= room ? limit + 1 : 0;
}

size_t __strlen_user_asm(user_ptr<const char> text)
{
    return __strnlen_user_asm(text, max_of<size_t>);
}

// Returns the length without the terminator. If limit bytes hold none, the result is limit and the
// copy is left unterminated.
long __strncpy_from_user_asm(char* to, user_ptr<const char> from, size_t limit)
{
    size_t room = user_room(from);
    for (size_t i = 0; i < min(limit, room); i++) {
        char c;
        if (guarded_load(c, from.address() + i))
            return -EFAULT;
        to[i] = c;
        if (c == '\0')
            return i;
    }
    return limit < room ? limit : -EFAULT;
}

// From an odd address every byte lands in the other half of its word, which one swap puts right.
u32 csum_partial(const void* start, size_t length, u32 sum)
{
    auto* bytes = static_cast<const u8*>(start);
    bool odd = length > 0 && !is_aligned(address_of(bytes), 2);
    word_sum total;
    if (odd) {
        // In a little-endian halfword the byte at the odd address is the upper one. For the bytes
        // 12 34 the sum is 0x1200 + 0x34 = 0x1234, swapped at the end to 0x3412, as from an even
        // address.
        total.add(*bytes++ << 8);
        length--;
    }
    // Brings the address to a multiple of 4 for the word loops below.
    if (length >= 2 && !is_aligned(address_of(bytes), 4))
        total.take<u16>(bytes, length);
    while (length >= 128)
        total.take<u32, 32>(bytes, length);
    while (length >= 16)
        total.take<u32, 4>(bytes, length);
    while (length >= 4)
        total.take<u32>(bytes, length);
    if (length >= 2)
        total.take<u16>(bytes, length);
    if (length > 0)
        total.take<u8>(bytes, length);
    return csum_add(sum, odd ? __builtin_bswap16(total.folded()) : total.folded());
}

u32 csum_partial_copy(const void* from, void* to, size_t length, u32 sum)
{
    sum = csum_partial(from, length, sum);
    memcpy(to, from, length);
    return sum;
}

u32 csum_copy_from_user(user_ptr<const void> from, void* to, size_t length, u32 sum, int& error)
{
    // The count is of bytes not copied, at the end of the buffer. They are zeroed, so the sum
    // never covers stale memory; error is written only on failure, so the caller has to set it
    // beforehand.
    if (size_t missing = copy_from_user(to, from, length)) {
        memset(static_cast<u8*>(to) + length - missing, 0, missing);
        error = -EFAULT;
    }
    return csum_partial(to, length, sum);
}
