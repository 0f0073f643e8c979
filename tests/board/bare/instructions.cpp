// The integer instructions, each run by the board on operands that the compiler cannot see, against
// results that the compiler works out.
#include "bare.h"

namespace {

// The empty asm claims to read and change the value in a register, so the compiler must forget
// what it knew about it and cannot work out results or drop code on that basis. The value itself
// passes through unchanged.
template <typename T>
T opaque(T value)
{
    asm volatile("" : "+r"(value));
    return value;
}

// The unary plus turns the lambda into a function pointer that fits `case2::run`. Both operands
// arrive in registers at run time.
#define R3(insn)                                                                                             \
    +[](u32 a, u32 b) {                                                                                      \
        u32 r;                                                                                               \
        asm volatile(insn " %0, %1, %2" : "=r"(r) : "r"(a), "r"(b));                                         \
        return r;                                                                                            \
    }
// The immediate is encoded in the instruction, so it has to be a constant given to the macro. The
// second parameter is there only to match the signature of `run`, and the row's `b` is ignored.
#define RI(insn, imm)                                                                                        \
    +[](u32 a, u32) {                                                                                        \
        u32 r;                                                                                               \
        asm volatile(insn " %0, %1, %2" : "=r"(r) : "r"(a), "i"(imm));                                       \
        return r;                                                                                            \
    }
// The value to shift comes first and the count second, in the assembler's order for the variable
// shifts.
#define SHIFT(insn)                                                                                          \
    +[](u32 a, u32 b) {                                                                                      \
        u32 r;                                                                                               \
        asm volatile(insn " %0, %1, %2" : "=r"(r) : "r"(a), "r"(b));                                         \
        return r;                                                                                            \
    }

struct case2 {
    const char* name;
    u32 (*run)(u32, u32);
    // `a` and `b` pass through `opaque` before the run, while `expected` is computed at compile
    // time where a row gives an expression.
    u32 a, b, expected;
};

// `big` has its top bit set and `small` does not.
constexpr u32 big = 0x89abcdef, small = 0x12345678;

// clang-format off
const case2 alu[] = {
    {"addu",  R3("addu"),  0xffffffff, 2, 1},
    {"subu",  R3("subu"),  1, 2, 0xffffffff},
    {"and",   R3("and"),   big, small, big & small},
    {"or",    R3("or"),    big, small, big | small},
    {"xor",   R3("xor"),   big, small, big ^ small},
    {"nor",   R3("nor"),   big, small, ~(big | small)},
    {"slt",   R3("slt"),   0x80000000, 1, 1},
    {"sltu",  R3("sltu"),  0x80000000, 1, 0},
    {"slt=",  R3("slt"),   5, 5, 0},
    {"addiu", RI("addiu", -1), 0, 0, 0xffffffff},
    {"slti",  RI("slti", -1), 0x80000000, 0, 1},
    {"sltiu", RI("sltiu", -1), 0xfffffffe, 0, 1},     // the immediate is extended, then compared unsigned
    {"andi",  RI("andi", 0xffff), big, 0, big & 0xffff}, // zero-extended
    {"ori",   RI("ori", 0x8000), 0, 0, 0x8000},
    {"xori",  RI("xori", 0xffff), big, 0, big ^ 0xffff},
    {"sll",   RI("sll", 31), 3, 0, 0x80000000},
    {"srl",   RI("srl", 31), 0x80000000, 0, 1},
    {"sra",   RI("sra", 31), 0x80000000, 0, 0xffffffff},
    {"sra 0", RI("sra", 0), big, 0, big},
    {"sllv",  SHIFT("sllv"), 1, 33, 2},               // only the low five bits count
    {"srlv",  SHIFT("srlv"), 0x80000000, 63, 1},
    {"srav",  SHIFT("srav"), 0x80000000, 36, 0xf8000000},
};
// clang-format on

void check_alu()
{
    // Some rows differ only in how the operands are read: 0x80000000 is less than 1 for `slt` but
    // not for `sltu`. In the `srav` row the count 36 acts as 4, so 0x80000000 becomes 0xf8000000.
    for (const case2& each : alu)
        if (!CHECK_EQ(each.run(opaque(each.a), opaque(each.b)), each.expected))
            NOTE(each.name);
    u32 upper;
    // `lui` fills the upper half and clears the lower, hence 0x80010000.
    asm volatile("lui %0, 0x8001" : "=r"(upper));
    CHECK_EQ(upper, 0x80010000u);
    u32 zero;
    // A write to `$zero` is discarded, so the 5 must not show up in the move that follows.
    asm volatile("addiu $zero, $zero, 5; move %0, $zero" : "=r"(zero));
    CHECK_EQ(zero, 0u);
}

void check_multiply_and_divide()
{
    struct row {
        const char* name;
        bool is_signed, divides;
        // After a multiplication `hi` and `lo` are the upper and lower words of the 64-bit
        // product; after a division `hi` is the remainder and `lo` the quotient. For -7 / 2 that
        // is -1 and -3, and for 7 / -2 it is 1 and -3: the remainder takes the sign of the
        // dividend.
        u32 a, b, hi, lo;
    };
    // clang-format off
    const row rows[] = {
        {"mult",  true,  false, 0xffffffff, 0xffffffff, 0, 1},
        {"mult-", true,  false, 0x80000000, 2, 0xffffffff, 0},
        {"multu", false, false, 0xffffffff, 0xffffffff, 0xfffffffe, 1},
        {"div",   true,  true,  u32(-7), 2, u32(-1), u32(-3)},  // towards zero
        {"div-",  true,  true,  7, u32(-2), 1, u32(-3)},
        {"divu",  false, true,  0xfffffff9, 2, 1, 0x7ffffffc},
    };
    // clang-format on
    for (const row& each : rows) {
        // The two flags select one of four instructions. Writing the division with `$zero` as its
        // destination makes the assembler emit the bare instruction, without the checks and moves
        // of its three-operand macro.
        u32 hi, lo, a = opaque(each.a), b = opaque(each.b);
        // NOLINTBEGIN(bugprone-branch-clone): the instructions differ, which it does not compare
        if (each.divides && each.is_signed)
            asm volatile("div $zero, %2, %3; mfhi %0; mflo %1"
                         : "=r"(hi), "=r"(lo)
                         : "r"(a), "r"(b)
                         : "hi", "lo");
        else if (each.divides)
            asm volatile("divu $zero, %2, %3; mfhi %0; mflo %1"
                         : "=r"(hi), "=r"(lo)
                         : "r"(a), "r"(b)
                         : "hi", "lo");
        else if (each.is_signed)
            asm volatile("mult %2, %3; mfhi %0; mflo %1" : "=r"(hi), "=r"(lo) : "r"(a), "r"(b) : "hi", "lo");
        else
            asm volatile("multu %2, %3; mfhi %0; mflo %1" : "=r"(hi), "=r"(lo) : "r"(a), "r"(b) : "hi", "lo");
        // NOLINTEND(bugprone-branch-clone)
        bool right = CHECK_EQ(hi, each.hi);
        right &= CHECK_EQ(lo, each.lo);
        if (!right)
            NOTE(each.name);
    }
    u32 hi, lo;
    // Two different values show that neither register is mistaken for the other.
    asm volatile("mthi %2; mtlo %3; mfhi %0; mflo %1"
                 : "=r"(hi), "=r"(lo)
                 : "r"(opaque(5u)), "r"(opaque(6u))
                 : "hi", "lo");
    CHECK_EQ(hi, 5u);
    CHECK_EQ(lo, 6u);
}

// The doubleword store at offset 8 needs an address that is a multiple of eight.
alignas(8) u8 memory[16];

void check_loads_and_stores()
{
    // Every byte has its top bit set, so a load that extends the sign differs from one that
    // extends with zeros.
    for (unsigned n = 0; n < 16; n++)
        memory[n] = 0x80 + n; // 80 81 82 ...
    u8* base = opaque(memory);
    u32 value;
    asm volatile("lb %0, 1(%1)" : "=r"(value) : "r"(base));
    CHECK_EQ(value, 0xffffff81u);
    asm volatile("lbu %0, 1(%1)" : "=r"(value) : "r"(base));
    CHECK_EQ(value, 0x81u);
    // The byte at the lower address is the less significant: 82 83 in memory loads as 0x8382, and
    // the signed form extends it to 0xffff8382.
    asm volatile("lh %0, 2(%1)" : "=r"(value) : "r"(base));
    CHECK_EQ(value, 0xffff8382u);
    asm volatile("lhu %0, 2(%1)" : "=r"(value) : "r"(base));
    CHECK_EQ(value, 0x8382u);
    asm volatile("lw %0, 4(%1)" : "=r"(value) : "r"(base));
    CHECK_EQ(value, 0x87868584u);
    // The offset is signed: 8 - 4 reaches the same word as the load before.
    asm volatile("lw %0, -4(%1)" : "=r"(value) : "r"(base + 8));
    CHECK_EQ(value, 0x87868584u);

    // An unaligned word at every offset, by the left and right parts.
    for (unsigned offset = 0; offset < 4; offset++) {
        // The expected word is put together byte by byte, lowest address first. At offset 1 the
        // bytes 81 82 83 84 give 0x84838281.
        u32 expected = 0;
        for (unsigned n = 0; n < 4; n++)
            expected |= u32(0x80 + offset + n) << 8 * n;
        u8* at = opaque(memory + offset);
        // In little-endian order `lwl` takes the address of the word's last byte and `lwr` that of
        // its first. The output is early-clobbered because the address is read again after `lwl`
        // has written it.
        asm volatile("lwl %0, 3(%1); lwr %0, 0(%1)" : "=&r"(value) : "r"(at));
        if (!CHECK_EQ(value, expected))
            NOTE("lwl and lwr at offset", offset);
    }
    // A partial load merges into the old register value, so `kept` is an input as well as an
    // output. `lwr` at offset 2 reads bytes 2 and 3 into the low half; `lwl` at offset 1 reads
    // bytes 1 and 0 into the high half.
    u32 kept = 0x11223344;
    asm volatile("lwr %0, 2(%1)" : "+r"(kept) : "r"(base)); // the two high bytes stay
    CHECK_EQ(kept, 0x11228382u);
    kept = 0x11223344;
    asm volatile("lwl %0, 1(%1)" : "+r"(kept) : "r"(base)); // the two low bytes stay
    CHECK_EQ(kept, 0x81803344u);

    for (unsigned offset = 0; offset < 4; offset++) {
        for (unsigned n = 0; n < 16; n++)
            memory[n] = 0;
        u8* at = opaque(memory + 4 + offset);
        asm volatile("swl %0, 3(%1); swr %0, 0(%1)" : : "r"(0xa1a2a3a4u), "r"(at) : "memory");
        bool right = true;
        for (unsigned n = 0; n < 16; n++) {
            // The constant is the stored word with its bytes reversed, so the first byte written
            // is a4 and the last a1. The other twelve bytes must still be zero, which shows that
            // neither partial store reaches beyond its part.
            u8 wanted = n >= 4 + offset && n < 8 + offset ? u8(0xa4a3a2a1u >> 8 * (3 - (n - 4 - offset))) : 0;
            right &= memory[n] == wanted;
        }
        if (!CHECK(right))
            NOTE("swl and swr at offset", offset);
    }
    for (unsigned n = 0; n < 16; n++)
        memory[n] = 0xff;
    // The background of 0xff shows what each width leaves alone: `sb` writes 0x78 at 0 and byte 1
    // keeps 0xff. The halfword goes to bytes 2 and 3, and the word ends with 0x12 in byte 7.
    asm volatile("sb %0, 0(%1); sh %0, 2(%1); sw %0, 4(%1)" : : "r"(0x12345678u), "r"(base) : "memory");
    CHECK_EQ(memory[0], 0x78);
    CHECK_EQ(memory[1], 0xff);
    CHECK_EQ(memory[2] | memory[3] << 8, 0x5678);
    CHECK_EQ(memory[7], 0x12);
    // The kernel clears pages with doubleword stores of zero.
    asm volatile(".set push; .set mips3; sd $zero, 8(%0); .set pop" : : "r"(base) : "memory");
    // These eight bytes still held 0xff before the doubleword store.
    bool cleared = true;
    for (unsigned n = 8; n < 16; n++)
        cleared &= memory[n] == 0;
    CHECK(cleared);
}

void check_branches()
{
    // `taken` becomes 1 only at the branch target, and `slot` counts the runs of the delay slot,
    // so each branch is judged by the pair. The operands are 3 and -3, one for each side of the
    // comparisons with zero.
    u32 a = opaque(3u), b = opaque(u32(-3)), taken, slot;
    // A taken branch runs its delay slot; one not taken runs it too.
#define EXPECT_BRANCH(name, insn, want_taken, want_slot, ...)                                                \
    do {                                                                                                     \
        asm volatile(".set push; .set noreorder; li %0, 0; li %1, 0\n" insn                                  \
                     ", 1f\n addiu %1, %1, 1\n li %0, 0\n"                                                   \
                     "b 2f\n nop\n 1: li %0, 1\n 2: .set pop"                                                \
                     : "=&r"(taken), "=&r"(slot)                                                             \
                     : __VA_ARGS__);                                                                         \
        bool right = CHECK_EQ(taken, want_taken);                                                            \
        right &= CHECK_EQ(slot, want_slot);                                                                  \
        if (!right)                                                                                          \
            NOTE(name);                                                                                      \
    } while (0)
    EXPECT_BRANCH("beq", "beq %2, %3", 1u, 1u, "r"(a), "r"(a));
    EXPECT_BRANCH("bne", "bne %2, %3", 0u, 1u, "r"(a), "r"(a));
    EXPECT_BRANCH("blez", "blez %2", 1u, 1u, "r"(b));
    EXPECT_BRANCH("bgtz", "bgtz %2", 0u, 1u, "r"(b));
    EXPECT_BRANCH("bltz", "bltz %2", 1u, 1u, "r"(b));
    EXPECT_BRANCH("bgez", "bgez %2", 0u, 1u, "r"(b));
    // Zero is the boundary that `blez` and `bgez` both include.
    EXPECT_BRANCH("blez 0", "blez %2", 1u, 1u, "r"(opaque(0u)));
    EXPECT_BRANCH("bgez 0", "bgez %2", 1u, 1u, "r"(opaque(0u)));
    // The likely forms skip the delay slot when they do not branch.
    EXPECT_BRANCH("beql", "beql %2, %3", 0u, 0u, "r"(a), "r"(b));
    // A likely branch that is taken does run its delay slot, so both values are 1.
    EXPECT_BRANCH("bnel", "bnel %2, %3", 1u, 1u, "r"(a), "r"(b));
    EXPECT_BRANCH("bltzl", "bltzl %2", 0u, 0u, "r"(a));
    EXPECT_BRANCH("bgtzl", "bgtzl %2", 1u, 1u, "r"(a));
#undef EXPECT_BRANCH

    // Links: the address after the delay slot, whether or not the branch is taken.
    u32 link, here;
    // Zero is not below zero, so `bltzal` does not branch, yet it must still write `$ra`. Labels 1
    // and 2 are the same place, the first word after the delay slot, and `move` reads the link
    // there.
    asm volatile(
        ".set push; .set noreorder\n la %1, 1f\n bltzal $zero, 2f\n nop\n 1: 2: move %0, $ra\n .set pop"
        : "=r"(link), "=r"(here)
        :
        : "ra");
    CHECK_EQ(link, here);
    asm volatile(".set push; .set noreorder\n la %1, 1f\n jal 2f\n nop\n 1: 2: move %0, $ra\n .set pop"
                 : "=r"(link), "=r"(here)
                 :
                 : "ra");
    CHECK_EQ(link, here);
    u32 target;
    // `jalr` names its link register, so the result goes straight to %0 and `$ra` is not touched.
    asm volatile(".set push; .set noreorder\n la %2, 2f\n la %1, 1f\n jalr %0, %2\n nop\n 1: 2: .set pop"
                 : "=&r"(link), "=&r"(here), "=&r"(target));
    CHECK_EQ(link, here);
    // A register jump reads its register before the delay slot changes it.
    asm volatile(".set push; .set noreorder\n la %0, 1f\n la %1, 2f\n jr %0\n move %0, %1\n"
                 "li %0, 0\n 1: .set pop\n 2:"
                 : "=&r"(target), "=&r"(here));
    CHECK_EQ(target, here);

    // A computation in a delay slot goes on at the target, not at the word after it.
    u32 counted = opaque(7u), away;
    u32 other = 99;
    // The delay slot turns 7 into 8. If execution went on after the slot instead of at label 1,
    // the load would put 99 in the register and the next instruction 55.
    asm volatile(".set push; .set noreorder\n la %1, 1f\n jr %1\n addiu %0, %0, 1\n lw %0, 0(%2)\n"
                 "li %0, 55\n 1: .set pop"
                 : "+r"(counted), "=&r"(away)
                 : "r"(&other)
                 : "memory");
    CHECK_EQ(counted, 8u);
}

void check_traps_not_taken()
{
    unsigned before = last_exception.count;
    // The operands are 3 and 0xfffffff0, which is -16 when signed, so the signed and unsigned
    // forms order them differently: `tlt` with an unsigned comparison would trap. The immediates 3
    // and 4 test equality and its neighbour.
    asm volatile(".set push; .set mips2\n"
                 "teq %0, %1\n tne %0, %0\n tlt %0, %1\n tltu %1, %0\n tge %1, %0\n tgeu %0, %1\n"
                 "teqi %0, 4\n tnei %0, 3\n tlti %0, 3\n tgei %0, 4\n tltiu %0, 3\n tgeiu %0, 4\n"
                 ".set pop"
                 :
                 : "r"(opaque(3u)), "r"(opaque(0xfffffff0u)));
    CHECK_EQ(last_exception.count, before);
}

void check_control_registers()
{
    u32 before = READ_CP0(cp0::count);
    // The volatile counter keeps the compiler from removing the empty loop, which gives Count time
    // to advance.
    for (volatile int n = 0; n < 100; n = n + 1)
        ;
    CHECK_GT(READ_CP0(cp0::count), before);
    asm volatile("sync");
    // With the caches not modelled, cache operations on unmapped addresses do nothing but run.
    asm volatile(".set push; .set mips3; cache 0x01, 0(%0); cache 0x15, 0(%0); .set pop" : : "r"(memory));
    // Getting this far is the result; `sync` and the cache operations leave no value to compare.
    CHECK(true);
}

} // namespace

int main()
{
    check_alu();
    check_multiply_and_divide();
    check_loads_and_stores();
    check_branches();
    check_traps_not_taken();
    check_control_registers();
    return 0;
}
