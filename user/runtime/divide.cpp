// 64-bit division, which the processor lacks and the compiler asks for by these names.
#include <kavro/abi/types.h>

namespace {

// Binary long division: one pass gives the quotient and leaves the remainder in the dividend.
u64 divide(u64 dividend, u64 divisor, u64* remainder)
{
    if (divisor == 0) {
        __builtin_trap();
    }
    u64 quotient = 0;
    if (dividend >= divisor) {
        // Lines up the top bits; the test above keeps the shift from being negative. For 100 / 7
        // the shift is 4, so 112, 56, 28, 14 and 7 are tried, giving bits 01110: quotient 14,
        // remainder 2.
        int shift = __builtin_clzll(divisor) - __builtin_clzll(dividend);
        divisor <<= shift;
        for (; shift >= 0; shift--, divisor >>= 1) {
            quotient <<= 1;
            if (dividend >= divisor) {
                dividend -= divisor;
                quotient |= 1;
            }
        }
    }
    *remainder = dividend;
    return quotient;
}

} // namespace

extern "C" {

u64 __udivdi3(u64 dividend, u64 divisor)
{
    u64 remainder;
    return divide(dividend, divisor, &remainder);
}

u64 __umoddi3(u64 dividend, u64 divisor)
{
    u64 remainder;
    divide(dividend, divisor, &remainder);
    return remainder;
}

s64 __divdi3(s64 dividend, s64 divisor)
{
    u64 remainder;
    // Negated as unsigned, because the lowest s64 has no positive s64 counterpart.
    u64 magnitude = divide(dividend < 0 ? -static_cast<u64>(dividend) : dividend,
                           divisor < 0 ? -static_cast<u64>(divisor) : divisor, &remainder);
    return (dividend < 0) != (divisor < 0) ? -static_cast<s64>(magnitude) : static_cast<s64>(magnitude);
}

s64 __moddi3(s64 dividend, s64 divisor)
{
    u64 remainder;
    divide(dividend < 0 ? -static_cast<u64>(dividend) : dividend,
           divisor < 0 ? -static_cast<u64>(divisor) : divisor, &remainder);
    // The remainder takes the dividend's sign: -7 % 2 is -1, matching a quotient of -3.
    return dividend < 0 ? -static_cast<s64>(remainder) : static_cast<s64>(remainder);
}
}
