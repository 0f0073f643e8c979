// A program's strings that run to the very end of its address space: the kernel reads them only up to
// that end, and answers as for a fault.
#include <kavro/abi/machine.h>
#include <runtime/runtime.h>
#include <support/check.h>

namespace {

constexpr uintptr_t user_space_end = 0x80000000;

} // namespace

int main(int, char**, char**)
{
    char* last_bytes = reinterpret_cast<char*>(user_space_end - 8);
    for (int i = 0; i < 8; i++)
        last_bytes[i] = 'k';

    // The name's length is counted up to the end: no terminator there reads as a fault, so the name is
    // refused as too short rather than copied.
    CHECK_EQ(sysmips(SYSMIPS_SET_HOST_NAME, reinterpret_cast<long>(last_bytes), 0), -1);
    CHECK_EQ(errno, EINVAL);
    CHECK_EQ(open(last_bytes, O_RDONLY), -1);
    CHECK_EQ(errno, EFAULT);

    // A terminator before the end makes a name like any other.
    last_bytes[6] = '\0';
    CHECK_EQ(sysmips(SYSMIPS_SET_HOST_NAME, reinterpret_cast<long>(last_bytes), 0), 0);
    utsname names;
    CHECK_EQ(uname(&names), 0);
    CHECK_EQ(names.nodename[0], 'k');
    CHECK_EQ(names.nodename[6], '\0');
    CHECK_EQ(open(last_bytes, O_RDONLY), -1);
    CHECK_EQ(errno, ENOENT);
    checks_done();
    return 0;
}
