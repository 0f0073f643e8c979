// Costs of the board's own bare-metal programs.
#include "bench.h"

BENCH_ROW("integer workload, one round (bare metal)")
{
    return bench::run_bare("workload", {"rounds=1"}).instructions;
}
