// The byte-order types, and access to a value that may lie at any address.
#pragma once

#include <kavro/abi/endian.h>
#include <kavro/lib/types.h>

template <typename T>
T load_unaligned(const void* from)
{
    T value;
    __builtin_memcpy(&value, from, sizeof value);
    return value;
}

template <typename T>
void store_unaligned(void* to, same_as_deduced<T> value)
{
    __builtin_memcpy(to, &value, sizeof value);
}
