// Room inside a lower layer's record for a higher layer's, whose type the lower one does not know:
// a file system's part of an inode, a protocol's part of a packet. That it fits is checked where it is used.
#pragma once

#include <kavro/lib/types.h>

template <size_t Size, size_t Alignment = alignof(void*)>
class opaque {
public:
    template <typename T>
    T& as()
    {
        static_assert(sizeof(T) <= Size && alignof(T) <= Alignment, "the record has outgrown its room");
        return *reinterpret_cast<T*>(bytes_);
    }

    template <typename T>
    const T& as() const
    {
        return const_cast<opaque*>(this)->as<T>();
    }

    // Starts a fresh T in the room.
    template <typename T>
    T& emplace()
    {
        return *construct<T>(&as<T>());
    }

    void clear() { __builtin_memset(bytes_, 0, Size); }

private:
    // No initialiser of its own: the owner's `= {}` zeroes the room together with the rest of its record,
    // where one here would be filled byte by byte each time the record is made.
    alignas(Alignment) u8 bytes_[Size];
};
