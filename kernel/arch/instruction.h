// Instructions as data: for the handlers that must look at the one that trapped, and step past it.
#pragma once

#include "cp0.h"
#include <asm/thread_state.h>

// clang-format off
enum class opcode : u32 {
    special = 0x00, regimm = 0x01, j = 0x02, jal = 0x03, beq = 0x04, bne = 0x05, blez = 0x06, bgtz = 0x07,
    addiu = 0x09,
    cop1 = 0x11, beql = 0x14, bnel = 0x15, blezl = 0x16, bgtzl = 0x17, ldl = 0x1a, ldr = 0x1b,
    lb = 0x20, lh = 0x21, lwl = 0x22, lw = 0x23, lbu = 0x24, lhu = 0x25, lwr = 0x26, lwu = 0x27,
    sb = 0x28, sh = 0x29, swl = 0x2a, sw = 0x2b, sdl = 0x2c, sdr = 0x2d, swr = 0x2e,
    ll = 0x30, lwc1 = 0x31, lld = 0x34, ldc1 = 0x35, ld = 0x37,
    sc = 0x38, swc1 = 0x39, scd = 0x3c, sdc1 = 0x3d, sd = 0x3f,
};
// clang-format on

struct instruction {
    u32 word = 0;

    static constexpr instruction jump(uintptr_t target) { return of(opcode::j, bit_field(target, 2, 26)); }
    static constexpr instruction load_immediate(unsigned rt, u16 value)
    {
        return of(opcode::addiu, rt << 16 | value);
    }

    constexpr opcode op() const { return static_cast<opcode>(word >> 26); }
    constexpr unsigned rs() const { return bit_field(word, 21, 5); }
    constexpr unsigned rt() const { return bit_field(word, 16, 5); }
    constexpr unsigned rd() const { return bit_field(word, 11, 5); }
    constexpr unsigned fd() const { return bit_field(word, 6, 5); }
    constexpr unsigned function() const { return bit_field(word, 0, 6); }
    constexpr s32 offset() const { return static_cast<s16>(word); }
    constexpr u32 jump_index() const { return bit_field(word, 0, 26); }

private:
    static constexpr instruction of(opcode op, u32 rest) { return {to_underlying(op) << 26 | rest}; }
};

inline constexpr u32 syscall_instruction = 0x0000000c;
inline constexpr u32 wait_instruction = 0x42000020;
inline constexpr u32 standby_instruction = 0x42000021;
inline constexpr u32 hibernate_instruction = 0x42000023;

// For the power instructions, which need a few idle slots behind them.
template <u32 Word>
void execute()
{
    asm volatile(".word %0; nop; nop; nop" : : "i"(Word) : "memory");
}

// Reads from the code that the frame interrupted: 0, or -EFAULT and the word 0.
int fetch_instruction(const exception_frame& frame, uintptr_t address, instruction& fetched);

// Slot 0 of a frame is not a register, so an emulated write to register 0 must not reach it.
inline void write_register(exception_frame& frame, unsigned number, u32 value)
{
    if (number != 0)
        frame.regs[number] = value;
}

// For a trap in a delay slot: does what the branch at `epc` would have done. Fails after sending a signal.
int compute_branch_return_epc(exception_frame& frame);

// Makes the frame resume behind the instruction that trapped. Fails likewise.
int skip_instruction(exception_frame& frame);

// Answers an operation that a floating-point unit has refused as unimplemented.
void simulate_fp_insn(instruction insn, fpu_state& unit);

extern u32 unaligned_access_count;
