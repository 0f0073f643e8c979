// An address in a program's memory.
//
// It has no `*` and no `->`: the only way through it is the copy routines of <asm/uaccess.h>, which
// survive a bad address. It is one word and travels in a register, so a system-call handler declares
// its pointer arguments with it.
#pragma once

#include <kavro/abi/types.h>

template <typename T>
class user_ptr {
public:
    constexpr user_ptr() = default;
    constexpr user_ptr(decltype(nullptr)) {}
    constexpr explicit user_ptr(uintptr_t address) : address_(address) {}

    // Converts wherever a plain pointer would: to const and to void.
    template <typename From>
        requires __is_convertible
    (From*, T*) constexpr user_ptr(user_ptr<From> other) : address_(other.address())
    {}

    constexpr uintptr_t address() const { return address_; }
    constexpr explicit operator bool() const { return address_ != 0; }
    constexpr bool operator==(const user_ptr&) const = default;

    template <typename To>
    constexpr user_ptr<To> as() const
    {
        return user_ptr<To>(address_);
    }

    // The address of one member of the record: `put_user(n, header.field(&msghdr::msg_flags))`.
    template <typename Member, typename Record>
        requires __is_same
    (const Record, const T) auto field(Member Record::* member) const
    {
        uintptr_t at = address_ + __builtin_bit_cast(ptrdiff_t, member);
        if constexpr (__is_const(T))
            return user_ptr<const Member>(at);
        else
            return user_ptr<Member>(at);
    }

    // Steps by elements; a pointer to void steps by bytes.
    constexpr user_ptr operator+(size_t count) const { return user_ptr(address_ + count * stride()); }
    constexpr user_ptr operator-(size_t count) const { return user_ptr(address_ - count * stride()); }
    constexpr size_t operator-(user_ptr start) const { return (address_ - start.address_) / stride(); }
    constexpr user_ptr& operator+=(size_t count) { return *this = *this + count; }
    constexpr user_ptr& operator-=(size_t count) { return *this = *this - count; }
    constexpr user_ptr& operator++() { return *this += 1; }

    constexpr user_ptr operator++(int)
    {
        user_ptr before = *this;
        ++*this;
        return before;
    }

private:
    static constexpr size_t stride()
    {
        if constexpr (__is_void(T))
            return 1;
        else
            return sizeof(T);
    }

    uintptr_t address_ = 0;
};

// Kernel memory for a routine that expects a program's. It passes only under a `kernel_access_guard`.
template <typename T>
user_ptr<T> as_user_ptr(T* kernel_memory)
{
    return user_ptr<T>(reinterpret_cast<uintptr_t>(kernel_memory));
}
