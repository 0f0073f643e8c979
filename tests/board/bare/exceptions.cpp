// Every exception that an instruction can raise, with the instruction alone and in the delay slots of a
// branch, a jump and a branch-likely: the code, the vector, EPC, BD and BadVAddr. The scenario makes physical
// 0x01f00000 to 0x01f01000 answer with bus errors.
#include "bare.h"

namespace {

// This address is in kseg1, which is neither cached nor translated, so an access goes straight to
// physical 0x01f00000 without needing a TLB entry.
constexpr u32 faulty_bus = 0xa1f00000;
// Both pages lie below 0x80000000, where addresses go through the TLB, so the result of an access
// depends on the entries that a check has written beforehand.
constexpr u32 user_page = 0x00400000;
constexpr u32 mapped_page = 0x00600000;

// The defaults fit an exception that reports no address and enters at the general vector, offset
// 0x180. `bad_vaddr` counts only when `has_bad_vaddr` is set, and `coprocessor` only when the
// reason is `code::unusable`.
struct expected {
    code reason;
    bool has_bad_vaddr = false;
    u32 bad_vaddr = 0;
    u32 vector = 0x180;
    u32 coprocessor = 0;
};

// Each runs its instruction with the registers t0 to t3 as `setup` left them, and gives where EPC should
// point: at the instruction, or at the branch whose delay slot holds it.
using placed = u32 (*)();

// The unary plus turns the captureless lambda into the plain function pointer that `placed` needs.
// `at` returns the EPC to expect; label 3 goes into `resume_address` before the instruction runs,
// as the place to go on afterwards. `noreorder` keeps the assembler from moving or filling delay
// slots, and `mips2` and `hardfloat` let it accept the traps, branch-likelies and FPU
// instructions. Both outputs are early-clobbered because %2 is still read after they are written.
#define CASE_ASM(setup, body)                                                                                \
    +[]() {                                                                                                  \
        u32 at, resume;                                                                                      \
        asm volatile(".set push\n .set noreorder\n .set noat\n .set mips2\n .set hardfloat\n" setup          \
                     "\n" body "\n nop\n 3:\n .set pop"                                                      \
                     : "=&r"(at), "=&r"(resume)                                                              \
                     : "r"(&resume_address)                                                                  \
                     : "t0", "t1", "t2", "t3", "memory");                                                    \
        return at;                                                                                           \
    }
// Label 2 is the instruction itself: outside a delay slot, EPC holds the address of the
// instruction that failed.
#define ALONE(setup, insn) CASE_ASM(setup, "la %0, 2f\n la %1, 3f\n sw %1, 0(%2)\n 2: " insn)
// Label 1 is the branch. For an exception in a delay slot the processor sets BD and points EPC at
// the branch, so that a return would run the pair again.
#define IN_SLOT_OF(branch, setup, insn)                                                                      \
    CASE_ASM(setup, "la %0, 1f\n la %1, 3f\n sw %1, 0(%2)\n 1: " branch "\n 2: " insn)
#define IN_SLOT(setup, insn) IN_SLOT_OF("beq $zero, $zero, 3f", setup, insn)
#define IN_JUMP_SLOT(setup, insn) IN_SLOT_OF("j 3f", setup, insn)
// A branch-likely cancels its delay slot when it is not taken, so the condition has to hold or the
// instruction would not run at all.
#define IN_LIKELY_SLOT(setup, insn) IN_SLOT_OF("beql $zero, $zero, 3f", setup, insn)

// The instruction alone, then in the delay slots of a branch, a jump and a taken branch-likely.
struct case_row {
    const char* name;
    // Index 0 must stay the lone instruction, since `check_instruction_exceptions` takes every
    // higher index for a delay slot.
    placed places[4];
    expected outcome;
    // Null where the contents of the TLB do not matter.
    void (*prepare)() = nullptr;
};

// The commas inside a braced outcome split it into several macro arguments. `__VA_ARGS__` joins
// them again and also carries the optional `prepare` function.
#define ROW(name, setup, insn, ...)                                                                          \
    {name,                                                                                                   \
     {ALONE(setup, insn), IN_SLOT(setup, insn), IN_JUMP_SLOT(setup, insn), IN_LIKELY_SLOT(setup, insn)},     \
     __VA_ARGS__}

void no_mapping()
{
    // With no matching entry, an access to `mapped_page` is a refill and enters at offset 0x000
    // instead of 0x180.
    tlb::clear();
}

void invalid_mapping()
{
    tlb::clear();
    // The entry matches but neither half is valid, so the exception goes to the general vector
    // instead of the refill one. One entry maps an even and an odd page: the load at 0x00600020
    // uses the first half, the store at 0x00601ffc the second.
    tlb::write(0, {mapped_page, tlb::lo(0x100000, tlb::cached), tlb::lo(0x101000, tlb::cached)});
}

void read_only_mapping()
{
    tlb::clear();
    // A page that is valid but not marked dirty can be read, while a store to it raises TLB
    // Modified. The store goes to offset 2, in the even page, so the odd half can stay 0.
    tlb::write(0, {mapped_page, tlb::lo(0x100000, tlb::valid | tlb::cached), 0});
}

// clang-format off
const case_row rows[] = {
    ROW("add",     "li $t1, 0x7fffffff", "add $t0, $t1, $t1", {code::overflow}),
    ROW("addi",    "li $t1, 0x7fffffff", "addi $t0, $t1, 1", {code::overflow}),
    ROW("sub",     "li $t1, 0x80000000; li $t2, 1", "sub $t0, $t1, $t2", {code::overflow}),
    ROW("syscall", "", "syscall", {code::syscall}),
    ROW("break",   "", "break 5", {code::breakpoint}),
    ROW("teq",     "", "teq $zero, $zero", {code::trap}),
    ROW("tgei",    "li $t1, 7", "tgei $t1, 7", {code::trap}),
    ROW("tltu",    "li $t1, 1", "tltu $zero, $t1", {code::trap}),
    ROW("ll",      "la $t1, resume_address", "ll $t0, 0($t1)", {code::reserved}),
    ROW("sc",      "la $t1, resume_address", "sc $t0, 0($t1)", {code::reserved}),
    ROW("mfc1",    "", "mfc1 $t0, $f0", {code::unusable, false, 0, 0x180, 1}),
    ROW("lwc1",    "la $t1, resume_address", "lwc1 $f2, 0($t1)", {code::unusable, false, 0, 0x180, 1}),
    ROW("lw odd",  "li $t1, 0x80002001", "lw $t0, 0($t1)", {code::address_load, true, 0x80002001}),
    ROW("lh odd",  "li $t1, 0x80002001", "lh $t0, 0($t1)", {code::address_load, true, 0x80002001}),
    ROW("lw half", "li $t1, 0x80002002", "lw $t0, 4($t1)", {code::address_load, true, 0x80002006}),
    ROW("sw odd",  "li $t1, 0x80002003", "sw $t0, 0($t1)", {code::address_store, true, 0x80002003}),
    ROW("sh odd",  "li $t1, 0x80002003", "sh $t0, 0($t1)", {code::address_store, true, 0x80002003}),
    ROW("bus load",  "li $t1, 0xa1f00000", "lw $t0, 8($t1)", {code::bus_data}),
    ROW("bus store", "li $t1, 0xa1f00000", "sw $t0, 8($t1)", {code::bus_data}),
    ROW("refill load",  "li $t1, 0x00600000", "lw $t0, 0x10($t1)", {code::tlb_load, true, mapped_page + 0x10, 0x000}, no_mapping),
    ROW("refill store", "li $t1, 0x00600000", "sb $t0, 0x1003($t1)", {code::tlb_store, true, mapped_page + 0x1003, 0x000}, no_mapping),
    ROW("invalid load", "li $t1, 0x00600000", "lbu $t0, 0x20($t1)", {code::tlb_load, true, mapped_page + 0x20}, invalid_mapping),
    ROW("invalid store","li $t1, 0x00600000", "sw $t0, 0x1ffc($t1)", {code::tlb_store, true, mapped_page + 0x1ffc}, invalid_mapping),
    ROW("modified",     "li $t1, 0x00600000", "sh $t0, 0x2($t1)", {code::tlb_modified, true, mapped_page + 2}, read_only_mapping),
};
// clang-format on

bool check_outcome(const expected& wanted, u32 epc, bool in_slot, unsigned count_before,
                   bool from_user = false)
{
    // Exactly one more exception must have been counted, so both a missing and a repeated one fail
    // here. `&=` does not short-circuit: after one mismatch the remaining fields are still
    // compared.
    bool right = CHECK_EQ(last_exception.count, count_before + 1);
    right &= CHECK_EQ(last_exception.reason(), wanted.reason);
    right &= CHECK_EQ(last_exception.epc, epc);
    right &= CHECK_EQ(last_exception.in_delay_slot(), in_slot);
    right &= CHECK_EQ(last_exception.vector, wanted.vector);
    if (wanted.has_bad_vaddr)
        right &= CHECK_EQ(last_exception.bad_vaddr, wanted.bad_vaddr);
    // The CE field of Cause names the coprocessor: 1 for the `mfc1` and `lwc1` rows, 0 for `mfc0`
    // in user mode.
    if (wanted.reason == code::unusable)
        right &= CHECK_EQ(last_exception.cause >> cause::ce_shift & 3, wanted.coprocessor);
    // The exception level is set; the mode bits still tell where the exception came from.
    right &= CHECK_EQ(last_exception.status & (status::exl | status::user),
                      status::exl | (from_user ? status::user : 0));
    return right;
}

void check_instruction_exceptions()
{
    // These are in the order of `case_row::places`, as both are indexed by `place`.
    constexpr const char* placements[] = {
        "alone:", "in a branch's delay slot:", "in a jump's delay slot:", "in a branch-likely's delay slot:"};
    for (const case_row& row : rows) {
        for (int place = 0; place < 4; place++) {
            // The mapping is set up anew for every placement, before the count is read.
            if (row.prepare)
                row.prepare();
            unsigned before = last_exception.count;
            u32 epc = row.places[place]();
            if (!check_outcome(row.outcome, epc, place > 0, before))
                NOTE(placements[place]), NOTE(row.name);
        }
    }
    // The last row leaves a mapping of `mapped_page` behind.
    tlb::clear();
}

// A jump to an address that cannot be fetched: EPC and BadVAddr are the target, not the jump.
void check_fetch_exceptions()
{
    struct {
        const char* name;
        u32 target;
        expected outcome;
    } const targets[] = {
        {"fetch odd", 0x80002002, {code::address_load, true, 0x80002002}},
        {"fetch bus", faulty_bus + 0x40, {code::bus_fetch}},
        {"fetch unmapped", mapped_page + 0x44, {code::tlb_load, true, mapped_page + 0x44, 0x000}},
    };
    // The unmapped target expects the refill vector, which needs a TLB without a matching entry.
    tlb::clear();
    for (const auto& each : targets) {
        unsigned before = last_exception.count;
        u32 resume;
        // The jump and its delay slot complete first and the fetch at the target then fails, so
        // EPC is the target and BD is clear. Label 1 has to be in `resume_address` before the
        // jump, as EPC gives no way back here.
        asm volatile(".set push\n .set noreorder\n la %0, 1f\n sw %0, 0(%2)\n jr %1\n nop\n 1: .set pop"
                     : "=&r"(resume)
                     : "r"(each.target), "r"(&resume_address)
                     : "memory");
        if (!check_outcome(each.outcome, each.target, false, before))
            NOTE(each.name);
    }
}

// The program's user part, mapped at `user_page`. Each piece starts at a label and ends in an exception.
extern "C" char user_code[], user_load[], user_store[], user_slot_load[], user_cop0[], user_fetch[],
    user_syscall[], user_slot_branch[];
// The alignment puts the code at the start of a page, so one TLB half can map it from its first
// byte. Every piece stops at its exception and does not run into the next. The `lui` that opens
// some pieces is why their EPC lies 4 bytes past the start label.
asm(R"(
        .section .text.user, "ax", @progbits
        .balign 4096
        .set    push
        .set    noreorder
user_code:
user_load:
        lui     $t1, 0x8000
        lw      $t0, 0($t1)
user_store:
        lui     $t1, 0xa000
        sw      $t0, 0x10($t1)
user_slot_load:
        lui     $t1, 0x8000
user_slot_branch:
        bne     $t1, $zero, 1f
        lw      $t0, 4($t1)
1:      nop
user_cop0:
        mfc0    $t0, $12
user_fetch:
        lui     $t1, 0x8000
        jr      $t1
        nop
user_syscall:
        syscall
        .set    pop
        .text
)");

// The code is linked at a kernel address but runs at `user_page`, so only the offset within it is
// kept. `user_store` follows two instructions, which gives 0x00400008.
u32 user_address(const char* label)
{
    return user_page +
           u32(reinterpret_cast<unsigned long>(label) - reinterpret_cast<unsigned long>(user_code));
}

void check_user_exceptions()
{
    tlb::clear();
    // The entry below carries the same number 7 in its low bits; an entry that is not global
    // matches only while the two agree.
    WRITE_CP0(cp0::entry_hi, 7); // the running address space
    tlb::write(0, {user_page | 7, tlb::lo(physical_of(user_code), tlb::valid | tlb::cached), 0});

    struct {
        const char* name;
        const char* start;
        // For the fetch piece this is the jump's target, 0x80000000, as the jump itself has
        // already completed.
        u32 epc;
        bool in_slot;
        expected outcome;
    } const pieces[] = {
        {"user load", user_load, user_address(user_load) + 4, false, {code::address_load, true, 0x80000000}},
        {"user store",
         user_store,
         user_address(user_store) + 4,
         false,
         {code::address_store, true, 0xa0000010}},
        {"user slot load",
         user_slot_load,
         user_address(user_slot_branch),
         true,
         {code::address_load, true, 0x80000004}},
        {"user cop0", user_cop0, user_address(user_cop0), false, {code::unusable}},
        {"user fetch", user_fetch, 0x80000000, false, {code::address_load, true, 0x80000000}},
        {"user syscall", user_syscall, user_address(user_syscall), false, {code::syscall}},
    };
    for (const auto& piece : pieces) {
        unsigned before = last_exception.count;
        enter_user(user_address(piece.start));
        if (!check_outcome(piece.outcome, piece.epc, piece.in_slot, before, true))
            NOTE(piece.name);
    }
    CHECK_EQ(READ_CP0(cp0::status) & (status::user | status::exl), 0u); // back in kernel mode
    tlb::clear();
}

// Kernel mode needs no CU0 for coprocessor 0.
void check_kernel_cop0()
{
    // With CU0 set, the accesses below would prove nothing.
    CHECK_EQ(READ_CP0(cp0::status) & status::cu0, 0u);
    unsigned before = last_exception.count;
    WRITE_CP0(cp0::entry_hi, 0x1234);
    // The address space number is the low eight bits, so 0x1234 reads back as 0x34.
    CHECK_EQ(READ_CP0(cp0::entry_hi) & 0xff, 0x34u);
    CHECK_EQ(last_exception.count, before);
}

} // namespace

int main()
{
    check_instruction_exceptions();
    check_fetch_exceptions();
    check_user_exceptions();
    check_kernel_cop0();
    return 0;
}
