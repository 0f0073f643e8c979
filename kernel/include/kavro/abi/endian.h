// Numbers as they lie on a disk or a wire.
//
// Each type stores its bytes in the named order and converts to and from a host number, so a field
// cannot be used with its bytes the wrong way round: `header.length = 20`, `if (header.length > room)`.
// The unaligned forms have
// byte alignment, for fields that may lie anywhere.
#pragma once

#include <kavro/abi/types.h>

enum class byte_order { little, big };

template <typename T, byte_order Order, size_t Alignment = sizeof(T)>
class [[gnu::packed]] alignas(Alignment) ordered {
public:
    ordered() = default;
    constexpr ordered(T value) : stored_(reorder(value)) {}

    template <size_t OtherAlignment>
    constexpr ordered(ordered<T, Order, OtherAlignment> other) : stored_(other.raw())
    {}

    constexpr T value() const { return reorder(stored_); }
    constexpr operator T() const { return value(); }

    // The bytes as they lie, read as a host word: for hashes and checksums.
    constexpr T raw() const { return stored_; }
    static constexpr ordered from_raw(T stored) { return reorder(stored); }

    constexpr ordered& operator+=(T amount) { return *this = static_cast<T>(value() + amount); }
    constexpr ordered& operator-=(T amount) { return *this = static_cast<T>(value() - amount); }
    constexpr ordered& operator|=(T bits) { return *this = static_cast<T>(value() | bits); }
    constexpr ordered& operator&=(T bits) { return *this = static_cast<T>(value() & bits); }

private:
    static constexpr T reorder(T value)
    {
        if constexpr (Order == byte_order::little)
            return value;
        else if constexpr (sizeof(T) == sizeof(u16))
            return __builtin_bswap16(value);
        else
            return __builtin_bswap32(value);
    }

    T stored_;
};

using le16 = ordered<u16, byte_order::little>;
using le32 = ordered<u32, byte_order::little>;
using be16 = ordered<u16, byte_order::big>;
using be32 = ordered<u32, byte_order::big>;
using unaligned_le16 = ordered<u16, byte_order::little, 1>;
using unaligned_le32 = ordered<u32, byte_order::little, 1>;
using unaligned_be16 = ordered<u16, byte_order::big, 1>;
using unaligned_be32 = ordered<u32, byte_order::big, 1>;

static_assert(alignof(be32) == 4 && alignof(unaligned_be32) == 1 && sizeof(unaligned_be32) == 4);
static_assert(be16(0x0800).raw() == 0x0008 && le16(0x0800).raw() == 0x0800);
