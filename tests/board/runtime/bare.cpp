#include "bare.h"

volatile exception_record last_exception;
volatile u32 resume_address;
void (*on_interrupt)(exception_frame&);
bool (*on_exception)(exception_frame&);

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
    if ((frame.cause & cause::code_mask) == 0) {
        if (on_interrupt)
            return on_interrupt(frame);
        CHECK(!"an interrupt without a handler");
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
    if (out < in)
        return memcpy(to, from, size);
    while (size--)
        out[size] = in[size];
    return to;
}
