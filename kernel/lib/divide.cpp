// 64-bit division, which the compiler calls by these names: the processor divides only 32 bits.

#include <kavro/lib/math.h>

namespace {

// Uses binary long division when an operand exceeds 32 bits, and the processor's own division
// otherwise. The signed entry points divide the magnitudes and put the signs back: -7 by 2 gives 3
// and 1, returned as -3 and -1.
struct division {
    u64 quotient;
    u64 remainder;
};

division divide(u64 dividend, u64 divisor)
{
    if ((dividend | divisor) <= max_of<u32>) {
        u32 top = dividend, bottom = divisor;
        return {top / bottom, top % bottom};
    }

    division answer = {0, 0};
    for (unsigned bit = 0; bit < 64; bit++) {
        // The bit shifted out still counts: with it the true remainder exceeds any 64-bit divisor,
        // and the wrapped subtraction comes out right.
        bool carry = answer.remainder >> 63;
        answer.remainder = answer.remainder << 1 | dividend >> 63;
        dividend <<= 1;
        answer.quotient <<= 1;
        if (carry || answer.remainder >= divisor) {
            answer.remainder -= divisor;
            answer.quotient |= 1;
        }
    }
    return answer;
}

u64 negated_if(bool negative, u64 value)
{
    // The negation is unsigned, so the lowest s64 yields its magnitude, 2 to the 63rd.
    return negative ? -value : value;
}

division divide_magnitudes(s64 dividend, s64 divisor)
{
    return divide(negated_if(dividend < 0, dividend), negated_if(divisor < 0, divisor));
}

} // namespace

extern "C" {

u64 __udivdi3(u64 dividend, u64 divisor)
{
    return divide(dividend, divisor).quotient;
}

u64 __umoddi3(u64 dividend, u64 divisor)
{
    return divide(dividend, divisor).remainder;
}

s64 __divdi3(s64 dividend, s64 divisor)
{
    return negated_if((dividend < 0) != (divisor < 0), divide_magnitudes(dividend, divisor).quotient);
}

s64 __moddi3(s64 dividend, s64 divisor)
{
    return negated_if(dividend < 0, divide_magnitudes(dividend, divisor).remainder);
}
}
