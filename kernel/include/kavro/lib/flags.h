// A set of the bits of one enumeration, which no other kind of bit can enter.
//
//     enum class page_flag : u32 { locked = 1, dirty = 2 };
//     FLAG_ENUM(page_flag);
//     flags<page_flag> state = page_flag::locked | page_flag::dirty;
//
// The updates are plain loads and stores: a set shared with an interrupt handler needs an `irq_guard`.
#pragma once

#include <kavro/lib/types.h>

template <typename E>
class flags {
public:
    using word = __underlying_type(E);

    constexpr flags() = default;
    constexpr flags(E bit) : bits_(to_underlying(bit)) {}

    // For the places where bits cross the boundary to a program, a disk or a device.
    static constexpr flags from_raw(word bits) { return flags(static_cast<E>(bits)); }
    constexpr word raw() const { return bits_; }

    constexpr bool has(E bit) const { return has_any(bit); }
    constexpr bool has_any(flags wanted) const { return (bits_ & wanted.bits_) != 0; }
    constexpr bool has_all(flags wanted) const { return (bits_ & wanted.bits_) == wanted.bits_; }
    constexpr bool none() const { return bits_ == 0; }
    constexpr flags without(flags unwanted) const { return from_raw(bits_ & ~unwanted.bits_); }

    constexpr void set(flags more) { bits_ |= more.bits_; }
    constexpr void clear(flags unwanted) { *this = without(unwanted); }
    constexpr void assign(flags which, bool on) { on ? set(which) : clear(which); }

    // These two tell whether the bit was set before.
    constexpr bool test_and_set(E bit) { return exchange(*this, *this | bit).has(bit); }
    constexpr bool test_and_clear(E bit) { return exchange(*this, without(bit)).has(bit); }

    friend constexpr flags operator|(flags a, flags b) { return from_raw(a.bits_ | b.bits_); }
    friend constexpr flags operator&(flags a, flags b) { return from_raw(a.bits_ & b.bits_); }
    friend constexpr flags operator^(flags a, flags b) { return from_raw(a.bits_ ^ b.bits_); }
    constexpr flags& operator|=(flags other) { return *this = *this | other; }
    constexpr flags& operator&=(flags other) { return *this = *this & other; }
    constexpr flags& operator^=(flags other) { return *this = *this ^ other; }
    constexpr bool operator==(const flags&) const = default;

private:
    word bits_ = 0;
};

// Lets two bits of the enumeration be joined with `|`.
// NOLINTBEGIN(bugprone-macro-parentheses): it defines an operator, which parentheses would break
#define FLAG_ENUM(E)                                                                                         \
    [[maybe_unused]] constexpr ::flags<E> operator|(E a, E b)                                                \
    {                                                                                                        \
        return ::flags<E>(a) | b;                                                                            \
    }                                                                                                        \
    static_assert(__is_scoped_enum(E))
// NOLINTEND(bugprone-macro-parentheses)
