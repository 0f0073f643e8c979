// Every branch and jump with an unaligned load in its delay slot: the load is emulated, and the branch is
// then taken or not as the processor would have, links included.
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

// What one case leaves: the loaded word (0x5eed when the slot did not run), whether it branched, the link
// register afterwards and what a link would hold.
struct outcome {
    // The case function stores all five fields by fixed offsets from $a2, 0 to 16 in steps of 4,
    // so their order and their 32-bit size must match its `sw` instructions.
    u32 loaded;
    // From $v1: 0 at the start, and set to 1 only at label 1, the branch's target.
    u32 taken;
    u32 link;
    // The address of label 3, just past the delay slot, which is what a linking branch writes to
    // $ra.
    u32 after_slot;
    // $ra as it was on entry. A branch that does not link must leave this value in $ra.
    u32 caller_link;
};

using branch_case_function = void (*)(const u8* address, long operand, outcome* out);

// Builds one function around one branch. The arguments arrive as $a0, the unaligned address, $a1,
// the operand that the branch tests, and $a2, the outcome. `noreorder` keeps the load exactly in
// the slot, and `mips2` admits the likely branches. The return address waits in $t9, because a
// linking branch overwrites $ra. A branch not taken falls to label 3 and jumps over the line that
// sets $v1.
#define BRANCH_CASE(name, branch)                                                                            \
    extern "C" void name(const u8*, long, outcome*);                                                         \
    asm(".text\n.globl " #name "\n.type " #name ", @function\n" #name ":\n"                                  \
        ".set push\n.set noreorder\n.set mips2\n"                                                            \
        "move $t9, $ra\n"                                                                                    \
        "li $v1, 0\n"                                                                                        \
        "li $t0, 0x5eed\n"                                                                                   \
        "la $t2, 3f\n"                                                                                       \
        "la $t4, 1f\n" branch "\n"                                                                           \
        "lw $t0, 0($a0)\n"                                                                                   \
        "3: b 2f\n"                                                                                          \
        "nop\n"                                                                                              \
        "1: li $v1, 1\n"                                                                                     \
        "2: sw $t0, 0($a2)\n"                                                                                \
        "sw $v1, 4($a2)\n"                                                                                   \
        "sw $ra, 8($a2)\n"                                                                                   \
        "sw $t2, 12($a2)\n"                                                                                  \
        "sw $t9, 16($a2)\n"                                                                                  \
        "jr $t9\n"                                                                                           \
        "nop\n"                                                                                              \
        ".set pop\n.size " #name ", . - " #name "\n");

// Operand 0 takes this branch and any other value does not. The last four forms, j, jal, jr and
// jalr, ignore the operand, and the two register jumps find their target in $t4.
BRANCH_CASE(case_beq, "beq $a1, $zero, 1f")
BRANCH_CASE(case_bne, "bne $a1, $zero, 1f")
BRANCH_CASE(case_blez, "blez $a1, 1f")
BRANCH_CASE(case_bgtz, "bgtz $a1, 1f")
BRANCH_CASE(case_bltz, "bltz $a1, 1f")
BRANCH_CASE(case_bgez, "bgez $a1, 1f")
BRANCH_CASE(case_bltzal, "bltzal $a1, 1f")
BRANCH_CASE(case_bgezal, "bgezal $a1, 1f")
BRANCH_CASE(case_beql, "beql $a1, $zero, 1f")
BRANCH_CASE(case_bnel, "bnel $a1, $zero, 1f")
BRANCH_CASE(case_blezl, "blezl $a1, 1f")
BRANCH_CASE(case_bgtzl, "bgtzl $a1, 1f")
BRANCH_CASE(case_bltzl, "bltzl $a1, 1f")
BRANCH_CASE(case_bgezl, "bgezl $a1, 1f")
BRANCH_CASE(case_bltzall, "bltzall $a1, 1f")
BRANCH_CASE(case_bgezall, "bgezall $a1, 1f")
BRANCH_CASE(case_j, "j 1f")
BRANCH_CASE(case_jal, "jal 1f")
BRANCH_CASE(case_jr, "jr $t4")
BRANCH_CASE(case_jalr, "jalr $t4")

struct branch_case {
    const char* name;
    branch_case_function run;
    // Passed in $a1, which the conditional branches compare with zero.
    long operand;
    bool taken;
    bool likely; // the slot runs only when the branch is taken
    bool links;  // the link register is written, taken or not
};

// Each conditional branch has a taken and an untaken row, and each jump a single row, since it
// cannot fall through. The plain forms of blez, bgtz, bltz and bgez are tried with zero itself,
// where an emulation that confuses "less" with "less or equal" would go the wrong way. The linking
// branches expect their link in the untaken rows too.
constexpr branch_case cases[] = {
    {"beq", case_beq, 0, true, false, false},
    {"beq", case_beq, 5, false, false, false},
    {"bne", case_bne, 5, true, false, false},
    {"bne", case_bne, 0, false, false, false},
    {"blez", case_blez, 0, true, false, false},
    {"blez", case_blez, 1, false, false, false},
    {"bgtz", case_bgtz, 1, true, false, false},
    {"bgtz", case_bgtz, 0, false, false, false},
    {"bltz", case_bltz, -1, true, false, false},
    {"bltz", case_bltz, 0, false, false, false},
    {"bgez", case_bgez, 0, true, false, false},
    {"bgez", case_bgez, -1, false, false, false},
    {"bltzal", case_bltzal, -1, true, false, true},
    {"bltzal", case_bltzal, 1, false, false, true},
    {"bgezal", case_bgezal, 1, true, false, true},
    {"bgezal", case_bgezal, -1, false, false, true},
    {"beql", case_beql, 0, true, true, false},
    {"beql", case_beql, 5, false, true, false},
    {"bnel", case_bnel, 5, true, true, false},
    {"bnel", case_bnel, 0, false, true, false},
    {"blezl", case_blezl, -3, true, true, false},
    {"blezl", case_blezl, 3, false, true, false},
    {"bgtzl", case_bgtzl, 3, true, true, false},
    {"bgtzl", case_bgtzl, -3, false, true, false},
    {"bltzl", case_bltzl, -3, true, true, false},
    {"bltzl", case_bltzl, 3, false, true, false},
    {"bgezl", case_bgezl, 3, true, true, false},
    {"bgezl", case_bgezl, -3, false, true, false},
    {"bltzall", case_bltzall, -3, true, true, true},
    {"bltzall", case_bltzall, 3, false, true, true},
    {"bgezall", case_bgezall, 3, true, true, true},
    {"bgezall", case_bgezall, -3, false, true, true},
    {"j", case_j, 0, true, false, false},
    {"jal", case_jal, 0, true, false, true},
    {"jr", case_jr, 0, true, false, false},
    {"jalr", case_jalr, 0, true, false, true},
};

// The alignment makes bytes + 1 and bytes + 3 certain to be unaligned, and as every byte differs,
// a word put together from the wrong places shows.
alignas(4) u8 bytes[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

void every_branch_form_with_an_unaligned_slot()
{
    // The bytes 0x22, 0x33, 0x44 and 0x55 from bytes + 1 on, read as a little-endian word.
    constexpr u32 unaligned_word = 0x55443322;
    for (const branch_case& each : cases) {
        outcome out{};
        each.run(bytes + 1, each.operand, &out);
        NOTE(each.name, each.operand);
        // For beql with operand 5, taken is false and likely is true, so the slot is skipped and
        // $t0 must still hold 0x5eed. For beq with 5 the slot runs, although the branch is not
        // taken.
        bool slot_ran = each.taken || !each.likely;
        CHECK_EQ(out.loaded, slot_ran ? unaligned_word : 0x5eedu);
        CHECK_EQ(out.taken, each.taken ? 1u : 0u);
        // bltzall with operand 3 skips its slot and goes nowhere, yet $ra must hold the address of
        // label 3. For a branch without a link, $ra must be what the caller passed.
        CHECK_EQ(out.link, each.links ? out.after_slot : out.caller_link);
    }
}

// A load into register 0 changes nothing, not even what the kernel keeps in its place.
extern "C" u32 load_into_zero(const u8* address);
// Written in assembly so that the load really names $zero as its target. Copying $zero to $v0
// right after it would hand back any value that the emulation let through.
asm(R"(
    .text
    .globl load_into_zero
    .type load_into_zero, @function
load_into_zero:
    .set noreorder
    lw $zero, 0($a0)
    move $v0, $zero
    jr $ra
    nop
    .set reorder
    .size load_into_zero, . - load_into_zero
)");

// Both words lie inside the eight bytes and neither is zero, so a result of 0 means that the
// loaded value was dropped.
void loads_into_register_zero_are_dropped()
{
    CHECK_EQ(load_into_zero(bytes + 1), 0u);
    CHECK_EQ(load_into_zero(bytes + 3), 0u);
}

// The mode is changed in a child, since the unaligned load is then meant to kill the process that
// makes it, and the parent has to live to read the status.
void a_program_may_ask_for_bus_errors()
{
    pid_t child = fork();
    if (child == 0) {
        // Mode 0 asks the kernel not to emulate unaligned accesses for the caller, but to send
        // SIGBUS.
        sysmips(SYSMIPS_FIXUP_MODE, 0, 0);
        outcome out{};
        case_beq(bytes + 1, 0, &out);
        // Reached only if the load was emulated after all; the parent then sees a normal exit and
        // its WIFSIGNALED check fails.
        _exit(0);
    }
    int status = 0;
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK(WIFSIGNALED(status));
    CHECK_EQ(WTERMSIG(status), SIGBUS);
}

} // namespace

int main(int, char**, char**)
{
    every_branch_form_with_an_unaligned_slot();
    loads_into_register_zero_are_dropped();
    a_program_may_ask_for_bus_errors();
    checks_done();
    return 0;
}
