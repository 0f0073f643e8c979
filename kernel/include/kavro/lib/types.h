// What every kernel file starts from: the scalar types and the few tools that a library would supply.
#pragma once

#include <kavro/abi/types.h>
#include <kavro/lib/user_ptr.h>

// Code and data that are freed once the root is mounted. Only other boot code may refer to them.
#define BOOT_CODE [[gnu::section(".init.text"), gnu::noinline, gnu::cold]]
#define BOOT_DATA [[gnu::section(".init.data")]]
#define BOOT_CONST [[gnu::section(".init.rodata")]]

inline constexpr size_t KB = 1024;
inline constexpr size_t MB = 1024 * KB;

template <typename T>
struct type_identity {
    using type = T;
};

// A parameter of this type converts to T and takes no part in deducing it.
template <typename T>
using same_as_deduced = typename type_identity<T>::type;

template <typename T>
constexpr T&& move(T& value)
{
    return static_cast<T&&>(value);
}

template <typename T>
constexpr T exchange(T& place, same_as_deduced<T> value)
{
    T old = move(place);
    place = move(value);
    return old;
}

template <typename T>
constexpr void swap(T& a, T& b) noexcept
{
    a = exchange(b, move(a));
}

template <typename E>
constexpr auto to_underlying(E value)
{
    return static_cast<__underlying_type(E)>(value);
}

template <typename T, size_t N>
constexpr size_t array_size(const T (&)[N])
{
    return N;
}

inline void* operator new(size_t, void* memory) noexcept
{
    return memory;
}

// Makes a record in raw memory: members take their default initialisers, and zero where they have none.
template <typename T>
T* construct(void* memory)
{
    return new (memory) T();
}

// The record of which `member` is the given part.
template <typename Record, typename Member>
Record& container_of(Member& member, Member Record::* which)
{
    return *reinterpret_cast<Record*>(reinterpret_cast<char*>(&member) -
                                      __builtin_bit_cast(ptrdiff_t, which));
}

// Keeps the compiler from moving or caching memory accesses across this point.
inline void compiler_barrier()
{
    asm volatile("" ::: "memory");
}

// Reads a word that an interrupt handler may change, afresh each time.
template <typename T>
T read_once(const T& place)
{
    return *static_cast<const volatile T*>(&place);
}

// Base of the guards and list heads, whose address or lifetime is their meaning.
struct pinned {
    constexpr pinned() = default;
    pinned(const pinned&) = delete;
    pinned& operator=(const pinned&) = delete;
};
