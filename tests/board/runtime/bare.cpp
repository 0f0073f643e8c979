/*
 * Handles exceptions for bare-metal programs and gives them polled serial output, memory routines,
 * boot options and TLB access. Each exception is recorded in `last_exception`, then offered to
 * `on_exception`; after that user mode, interrupts and `resume_address` are tried in that order,
 * and what is left ends the program. Handlers steer by editing the saved frame, whose EPC and
 * Status decide where and how execution goes on. The TLB functions share the coprocessor
 * registers, and each of them overwrites EntryHi.
 */
#include "bare.h"

volatile exception_record last_exception;
volatile u32 resume_address;
void (*on_interrupt)(exception_frame&);
bool (*on_exception)(exception_frame&);

extern "C" u32 kernel_context[16]; // by register number from s0: s0-s7, then gp, sp, fp and ra at 12
extern "C" char leave_user[];

namespace {

constexpr u32 privilege = 0x18;

// Every exception from user mode ends the user run: the kernel's registers come back, in kernel mode.
void return_to_kernel(exception_frame& frame)
{
    // gp (28) comes from slot 12 and ra (31) from slot 15; registers 24 to 27 are skipped, as a
    // function call need not preserve them.
    for (unsigned n = 16; n < 32; n++)
        if (n < 24 || n >= 28)
            frame.regs[n] = kernel_context[n - 16];
    frame.epc = reinterpret_cast<u32>(leave_user);
    frame.status &= ~privilege;
}

} // namespace

extern "C" void handle_exception(exception_frame& frame)
{
    last_exception.count = last_exception.count + 1;
    last_exception.vector = frame.vector;
    last_exception.status = frame.status;
    last_exception.cause = frame.cause;
    last_exception.epc = frame.epc;
    last_exception.bad_vaddr = frame.bad_vaddr;
    if (on_exception && on_exception(frame))
        return;
    // Tested before the interrupt code, so an interrupt that arrives in user mode ends the run
    // too, without a call of `on_interrupt`.
    if (frame.status & privilege)
        return return_to_kernel(frame);
    if ((frame.cause & cause::code_mask) == 0) {
        if (on_interrupt)
            return on_interrupt(frame);
        CHECK(!"an interrupt without a handler");
        // With IE left set, the source that nobody quieted would interrupt again as soon as the
        // frame is restored.
        frame.status &= ~status::ie;
        return;
    }
    if (resume_address) {
        frame.epc = resume_address;
        resume_address = 0;
        return;
    }
    NOTE("unexpected exception, cause", frame.cause);
    NOTE("at", frame.epc);
    CHECK(!"an unexpected exception");
    checks_done(-1);
    for (;;)
        asm volatile(".word 0x42000023"); // hibernate
}

namespace {

constexpr u32 serial_base = 0x0c000000;
enum : u32 { data = 0, line_status = 5 };
constexpr u8 holding_empty = 0x20, transmitter_idle = 0x40;

u8 line()
{
    return physical<u8>(serial_base + line_status);
}

} // namespace

// Returns once the last character has left, so that the program may end.
void serial_write(const char* text)
{
    for (; *text; text++) {
        while (!(line() & holding_empty))
            ;
        physical<u8>(serial_base + data) = *text;
    }
    // An empty holding register only means that the last character has moved on to the shifter,
    // which may still be sending it.
    while (!(line() & transmitter_idle))
        ;
}

// The compiler calls these by name.
extern "C" void* memcpy(void* to, const void* from, unsigned long size)
{
    auto* out = static_cast<u8*>(to);
    for (const auto* in = static_cast<const u8*>(from); size--;)
        *out++ = *in++;
    return to;
}

extern "C" void* memset(void* to, int value, unsigned long size)
{
    for (auto* out = static_cast<u8*>(to); size--;)
        *out++ = u8(value);
    return to;
}

extern "C" void* memmove(void* to, const void* from, unsigned long size)
{
    auto* out = static_cast<u8*>(to);
    const auto* in = static_cast<const u8*>(from);
    // memcpy goes upwards, so each overlapping byte is read before it is overwritten; with the
    // destination above, only going down does that.
    if (out < in)
        return memcpy(to, from, size);
    while (size--)
        out[size] = in[size];
    return to;
}

bool has_boot_option(const char* word)
{
    for (int n = 1; n < boot_argument_count; n++) {
        const char* given = boot_arguments[n];
        const char* wanted = word;
        while (*given && *given == *wanted)
            given++, wanted++;
        // Equal here only if both strings ended together, so neither `map` matches `maps` nor the
        // reverse.
        if (*given == *wanted)
            return true;
    }
    return false;
}

namespace tlb {
namespace {

void load(const entry& written)
{
    WRITE_CP0(cp0::entry_hi, written.hi);
    WRITE_CP0(cp0::entry_lo0, written.lo0);
    WRITE_CP0(cp0::entry_lo1, written.lo1);
    WRITE_CP0(cp0::page_mask, written.mask);
}

} // namespace

void write(unsigned index, const entry& written)
{
    load(written);
    WRITE_CP0(cp0::index, index);
    asm volatile(".set push; .set mips3; tlbwi; nop; nop; .set pop" ::: "memory");
}

void write_random(const entry& written)
{
    load(written);
    asm volatile(".set push; .set mips3; tlbwr; nop; nop; .set pop" ::: "memory");
}

// tlbr loads EntryHi from the entry, ASID included, so a caller that depends on the current ASID
// must set it again.
entry read(unsigned index)
{
    WRITE_CP0(cp0::index, index);
    asm volatile(".set push; .set mips3; tlbr; nop; nop; .set pop" ::: "memory");
    return {READ_CP0(cp0::entry_hi), READ_CP0(cp0::entry_lo0), READ_CP0(cp0::entry_lo1),
            READ_CP0(cp0::page_mask)};
}

u32 probe(u32 entry_hi)
{
    WRITE_CP0(cp0::entry_hi, entry_hi);
    asm volatile(".set push; .set mips3; tlbp; nop; nop; .set pop" ::: "memory");
    return READ_CP0(cp0::index);
}

void clear()
{
    for (unsigned index = 0; index < size; index++)
        write(index, {0x80000000, 0, 0});
    WRITE_CP0(cp0::entry_hi, 0);
}

} // namespace tlb
