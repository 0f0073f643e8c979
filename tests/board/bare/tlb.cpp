// The TLB: what its registers keep, how it translates, address-space identifiers, the registers that a
// refill leaves, Random and Wired, and that a changed mapping or changed code is seen at once.
#include "bare.h"

namespace {

constexpr u32 mapped = 0x00600000;

alignas(4096) u8 frames[4][4096];

template <typename T>
volatile T& at(u32 address)
{
    return *reinterpret_cast<volatile T*>(address);
}

void check_registers()
{
    tlb::clear();
    const tlb::entry written{0x12346000 | 0x42, tlb::lo(0x123000, tlb::valid | tlb::dirty | tlb::global),
                             tlb::lo(0x124000, tlb::valid | tlb::cached)};
    tlb::write(5, written);
    tlb::entry read = tlb::read(5);
    CHECK_EQ(read.hi, written.hi);
    CHECK_EQ(read.mask, tlb::page_mask_4k);
    CHECK_EQ(read.lo0, written.lo0 & ~tlb::global); // global only when both halves say so
    CHECK_EQ(read.lo1, written.lo1);
    CHECK_EQ(tlb::probe(0x12346000 | 0x42), 5u);
    CHECK_EQ(tlb::probe(0x12346000 | 0x43) & tlb::probe_failed, tlb::probe_failed);
    CHECK_EQ(tlb::probe(0x12344000 | 0x42) & tlb::probe_failed, tlb::probe_failed);
    // Many entries hold the same unmapped address after a flush, and that is no fault.
    CHECK_EQ(tlb::probe(0x80000000) & tlb::probe_failed, 0u);

    WRITE_CP0(cp0::page_mask, 0xffffffff);
    CHECK_EQ(READ_CP0(cp0::page_mask), 0x7f800u);
    WRITE_CP0(cp0::entry_hi, 0xffffffff);
    CHECK_EQ(READ_CP0(cp0::entry_hi), 0xfffff8ffu);
    CHECK_EQ(READ_CP0(cp0::prid) >> 8 & 0xff, 0x0cu);
    tlb::clear();
}

void check_translation()
{
    tlb::clear();
    u32 even = physical_of(frames[0]), odd = physical_of(frames[1]);
    at<u32>(0x80000000 | even) = 0x11111111;
    at<u32>(0x80000000 | odd) = 0x22222222;
    WRITE_CP0(cp0::entry_hi, 3);
    tlb::write(2, {mapped | 3, tlb::lo(even, tlb::valid | tlb::dirty | tlb::cached),
                   tlb::lo(odd, tlb::valid | tlb::dirty | tlb::cached)});
    CHECK_EQ(at<u32>(mapped), 0x11111111u);
    CHECK_EQ(at<u32>(mapped + 0x1000), 0x22222222u);
    at<u16>(mapped + 0x1ffe) = 0x3333;
    CHECK_EQ(frames[1][0xffe] | frames[1][0xfff] << 8, 0x3333);

    // Another address space does not see the entry, and leaving it does not remove the entry.
    WRITE_CP0(cp0::entry_hi, 4);
    unsigned before = last_exception.count;
    u32 resume;
    asm volatile(".set push; .set noreorder; la %0, 1f; sw %0, 0(%1); lw $zero, 0(%2); 1: .set pop"
                 : "=&r"(resume)
                 : "r"(&resume_address), "r"(mapped)
                 : "memory");
    CHECK_EQ(last_exception.count, before + 1);
    CHECK_EQ(last_exception.reason(), code::tlb_load);
    CHECK_EQ(last_exception.vector, 0u);
    WRITE_CP0(cp0::entry_hi, 3);
    CHECK_EQ(at<u32>(mapped), 0x11111111u);

    // A global entry matches every address space.
    tlb::write(2, {mapped | 9, tlb::lo(even, tlb::valid | tlb::dirty | tlb::global),
                   tlb::lo(odd, tlb::valid | tlb::global)});
    WRITE_CP0(cp0::entry_hi, 200);
    CHECK_EQ(at<u32>(mapped + 0x1000), 0x22222222u);

    // A new mapping of the same page is seen at once, by loads and by stores.
    WRITE_CP0(cp0::entry_hi, 3);
    CHECK_EQ(at<u32>(mapped), 0x11111111u);
    at<u32>(mapped + 8) = 0x77777777;
    at<u32>(0x80000000 | physical_of(frames[2])) = 0x44444444;
    tlb::write(2, {mapped | 3, tlb::lo(physical_of(frames[2]), tlb::valid | tlb::dirty),
                   tlb::lo(odd, tlb::valid | tlb::dirty)});
    CHECK_EQ(at<u32>(mapped), 0x44444444u);
    at<u32>(mapped + 4) = 0x55555555;
    CHECK_EQ(*reinterpret_cast<volatile u32*>(frames[2] + 4), 0x55555555u);
    CHECK_EQ(*reinterpret_cast<volatile u32*>(frames[0] + 4), 0u);
    CHECK_EQ(*reinterpret_cast<volatile u32*>(frames[0] + 8), 0x77777777u);

    // Larger pages: 16 KB each half.
    tlb::write(3, {0x01000000 | 3, tlb::lo(0x00100000, tlb::valid), tlb::lo(0x00104000, tlb::valid), 0x7800});
    at<u32>(0x80000000 | 0x00106ff0) = 0x66666666;
    CHECK_EQ(at<u32>(0x01006ff0), 0x66666666u);
    tlb::clear();
}

void check_refill_registers()
{
    tlb::clear();
    constexpr u32 table_base = 0xfe000000;
    constexpr u32 missed = 0x7f7ff9a4;
    WRITE_CP0(cp0::context, table_base);
    WRITE_CP0(cp0::entry_hi, 0x21);
    u32 resume;
    asm volatile(".set push; .set noreorder; la %0, 1f; sw %0, 0(%1); sw $zero, 0(%2); 1: .set pop"
                 : "=&r"(resume)
                 : "r"(&resume_address), "r"(missed)
                 : "memory");
    CHECK_EQ(last_exception.reason(), code::tlb_store);
    CHECK_EQ(last_exception.vector, 0u);
    CHECK_EQ(last_exception.bad_vaddr, missed);
    // Address bits 31 to 11 from bit 4, under the table's base.
    CHECK_EQ(READ_CP0(cp0::context), table_base | (missed >> 11) << 4);
    CHECK_EQ(READ_CP0(cp0::entry_hi), (missed & ~0x7ffu) | 0x21);
    tlb::clear();
}

void check_random_and_wired()
{
    tlb::clear();
    WRITE_CP0(cp0::wired, 4);
    CHECK_EQ(READ_CP0(cp0::wired), 4u);
    CHECK_EQ(READ_CP0(cp0::random), 31u);
    bool stays_above_wired = true;
    for (unsigned n = 0; n < 40; n++) {
        u32 random = READ_CP0(cp0::random);
        stays_above_wired &= random >= 4 && random <= 31;
        tlb::write_random({u32(0x00100000 + n * 0x2000), 0, 0});
        CHECK_EQ(tlb::probe(0x00100000 + n * 0x2000), random);
    }
    CHECK(stays_above_wired);
    WRITE_CP0(cp0::wired, 0);
    tlb::clear();
}

// Code reached through a mapping that changes, and code that is overwritten after it has run.
void check_code_changes()
{
    tlb::clear();
    constexpr u32 return_one[] = {0x03e00008, 0x24020001}; // jr ra; li v0, 1
    constexpr u32 return_two[] = {0x03e00008, 0x24020002}; // jr ra; li v0, 2
    auto place = [](u8* frame, const u32* code) {
        for (int n = 0; n < 2; n++)
            *reinterpret_cast<volatile u32*>(frame + 4 * n) = code[n];
    };
    using function = int (*)();
    place(frames[0], return_one);
    place(frames[1], return_two);
    WRITE_CP0(cp0::entry_hi, 0);
    tlb::write(0, {mapped, tlb::lo(physical_of(frames[0]), tlb::valid), 0});
    CHECK_EQ(reinterpret_cast<function>(mapped)(), 1);
    tlb::write(0, {mapped, tlb::lo(physical_of(frames[1]), tlb::valid), 0});
    CHECK_EQ(reinterpret_cast<function>(mapped)(), 2);
    place(frames[1], return_one);
    CHECK_EQ(reinterpret_cast<function>(mapped)(), 1);
    CHECK_EQ(reinterpret_cast<function>(frames[1])(), 1);
    place(frames[1], return_two);
    CHECK_EQ(reinterpret_cast<function>(frames[1])(), 2);

    // Two computations in a row, then the second changed, and a jump straight to it.
    constexpr u32 add_one_then_two[] = {0x24020001, 0x24420002, 0x03e00008,
                                        0}; // li v0, 1; addiu v0, 2; jr ra
    auto* words = reinterpret_cast<volatile u32*>(frames[3]);
    for (int n = 0; n < 4; n++)
        words[n] = add_one_then_two[n];
    CHECK_EQ(reinterpret_cast<function>(frames[3])(), 3);
    words[1] = 0x24420005; // addiu v0, 5
    CHECK_EQ(reinterpret_cast<function>(frames[3])(), 6);
    int from_the_middle;
    asm volatile("li $v0, 10; jalr %1; nop; move %0, $v0"
                 : "=r"(from_the_middle)
                 : "r"(frames[3] + 4)
                 : "v0", "ra");
    CHECK_EQ(from_the_middle, 15);
    tlb::clear();
}

} // namespace

int main()
{
    check_registers();
    check_translation();
    check_refill_registers();
    check_random_and_wired();
    check_code_changes();
    return 0;
}
