// The integer workload, compiled for the board. The scenario reads the result by its symbol and compares
// it with the host's; the number of rounds comes from a boot option "rounds=N", 1 without one.
#include "workload.h"
#include "bare.h"

namespace {

workload::state memory;

unsigned rounds()
{
    for (int n = 1; n < boot_argument_count; n++) {
        const char* word = boot_arguments[n];
        const char* key = "rounds=";
        while (*key && *word == *key)
            word++, key++;
        if (*key)
            continue;
        unsigned value = 0;
        while (*word >= '0' && *word <= '9')
            value = value * 10 + unsigned(*word++ - '0');
        return value;
    }
    return 1;
}

} // namespace

volatile u64 workload_result;

int main()
{
    workload_result = workload::run(memory, rounds());
    return 0;
}
