// Arithmetic that says what it means: limits, rounding, sums that must not wrap and counters that do.
#pragma once

#include <kavro/lib/types.h>

// Both arguments must have one type; name it where they differ: `min<size_t>(count, room)`.
template <typename T>
constexpr T min(T a, T b)
{
    return b < a ? b : a;
}

template <typename T>
constexpr T max(T a, T b)
{
    return a < b ? b : a;
}

template <typename T>
constexpr T clamp(T value, same_as_deduced<T> low, same_as_deduced<T> high)
{
    return min(max(value, low), high);
}

template <typename T>
constexpr T abs(T value)
{
    return value < 0 ? -value : value;
}

template <typename T>
inline constexpr T max_of =
    __is_signed(T) ? static_cast<T>(~0ull >> (65 - 8 * sizeof(T))) : static_cast<T>(~0ull);

template <typename T>
inline constexpr T min_of = __is_signed(T) ? static_cast<T>(-max_of<T> - 1) : 0;

constexpr bool is_power_of_two(u32 value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

// The position of the highest and of the lowest set bit. The value must not be 0.
constexpr unsigned log2_floor(u32 value)
{
    return 31 - __builtin_clz(value);
}

constexpr unsigned lowest_bit(u32 value)
{
    return __builtin_ctz(value);
}

// `unit` is a power of two in these three.
template <typename T>
constexpr T round_down(T value, same_as_deduced<T> unit)
{
    return value & ~(unit - 1);
}

template <typename T>
constexpr T round_up(T value, same_as_deduced<T> unit)
{
    return round_down<T>(value + (unit - 1), unit);
}

template <typename T>
constexpr bool is_aligned(T value, same_as_deduced<T> unit)
{
    return (value & (unit - 1)) == 0;
}

template <typename T>
constexpr T divide_round_up(T value, same_as_deduced<T> divisor)
{
    return value / divisor + (value % divisor != 0);
}

// For lengths that come from outside. Each tells whether the exact answer fitted into its last argument.
template <typename A, typename B, typename T>
[[nodiscard]] constexpr bool checked_add(A a, B b, T& sum)
{
    return !__builtin_add_overflow(a, b, &sum);
}

template <typename A, typename B, typename T>
[[nodiscard]] constexpr bool checked_multiply(A a, B b, T& product)
{
    return !__builtin_mul_overflow(a, b, &product);
}

template <typename T>
[[nodiscard]] constexpr bool checked_round_up(same_as_deduced<T> value, same_as_deduced<T> unit, T& rounded)
{
    rounded = round_up<T>(value, unit);
    return rounded >= value;
}

// Signed arithmetic that is meant to wrap.
template <typename T>
constexpr T wrapping_add(T a, same_as_deduced<T> b)
{
    __builtin_add_overflow(a, b, &a);
    return a;
}

template <typename T>
constexpr T wrapping_subtract(T a, same_as_deduced<T> b)
{
    __builtin_sub_overflow(a, b, &a);
    return a;
}

// Ticks and sequence numbers wrap. These compare them rightly while they are less than 2^31 apart.
constexpr s32 wrapping_distance(u32 from, u32 to)
{
    return static_cast<s32>(to - from);
}

constexpr bool time_after(u32 a, u32 b)
{
    return wrapping_distance(a, b) < 0;
}

constexpr bool time_before(u32 a, u32 b)
{
    return time_after(b, a);
}

constexpr bool time_after_eq(u32 a, u32 b)
{
    return !time_before(a, b);
}

constexpr bool time_before_eq(u32 a, u32 b)
{
    return !time_after(a, b);
}

constexpr bool seq_before(u32 a, u32 b)
{
    return wrapping_distance(b, a) < 0;
}

constexpr bool seq_after(u32 a, u32 b)
{
    return seq_before(b, a);
}

// low <= value <= high
constexpr bool seq_between(u32 value, u32 low, u32 high)
{
    return high - low >= value - low;
}
