// The handheld's side of the checks. It is built twice: into guest_support for programs and bare-metal
// code, and into driver_support for kernel test drivers.
#include "check.h"

namespace check {
namespace {

// The board reads the strings without faulting pages in, so the program reads them first.
void touch(const char* text)
{
    if (text)
        for (const volatile char* at = text; *at; at++)
            ;
}

} // namespace

void record(bool held, relation how, long long left, long long right, const char* file, unsigned line,
            const char* text)
{
    if (held) {
        call_host(call::passed, nullptr);
        return;
    }
    touch(file);
    touch(text);
    report failure{file, line, text, how, left, right};
    call_host(call::failed, &failure);
}

void note(const char* text)
{
    touch(text);
    report line{nullptr, 0, text, relation::holds, 0, 0};
    call_host(call::note, &line);
}

void note(const char* text, long long value)
{
    touch(text);
    report line{nullptr, 0, text, relation::equal, value, 0};
    call_host(call::note, &line);
}

} // namespace check
