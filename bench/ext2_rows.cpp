// What ext2's writes cost on the card: sectors written for each KB that a program wrote, and the board time
// of a rename, from the scenario of everyday workloads. A KB cannot take fewer than its two sectors.
#include "bench.h"

namespace {

using namespace bench;

double recorded(const std::string& value)
{
    static std::map<std::string, double> run = run_scenario("ext2", "blocks/write_costs.*");
    auto entry = run.find(value);
    if (entry == run.end())
        throw std::runtime_error("the write costs recorded no " + value);
    return entry->second;
}

constexpr double sectors_a_kilobyte = 2;

} // namespace

BENCH_COST("ext2 1 KB blocks: 512 KB written and fsynced", "sectors/KB", no_target, sectors_a_kilobyte)
{
    return recorded("ext2_1024_sequential_sectors");
}

BENCH_COST("ext2 4 KB blocks: 512 KB written and fsynced", "sectors/KB", no_target, sectors_a_kilobyte)
{
    return recorded("ext2_4096_sequential_sectors");
}

BENCH_COST("ext2 1 KB blocks: 40 new files of 1.5 KB", "sectors/KB", no_target, sectors_a_kilobyte)
{
    return recorded("ext2_1024_small_files_sectors");
}

BENCH_COST("ext2 4 KB blocks: 40 new files of 1.5 KB", "sectors/KB", no_target, sectors_a_kilobyte)
{
    return recorded("ext2_4096_small_files_sectors");
}

// Each save replaces the last, whose bytes need never reach the disk: there is no floor.
BENCH_COST("ext2 1 KB blocks: saves by rename", "sectors/KB", no_target, 0)
{
    return recorded("ext2_1024_saves_sectors");
}

BENCH_COST("ext2 4 KB blocks: saves by rename", "sectors/KB", no_target, 0)
{
    return recorded("ext2_4096_saves_sectors");
}

BENCH_COST("ext2 1 KB blocks: rename in a directory of 40 names", "us", no_target, 0)
{
    return recorded("ext2_1024_rename_microseconds");
}

BENCH_COST("ext2 4 KB blocks: rename in a directory of 40 names", "us", no_target, 0)
{
    return recorded("ext2_4096_rename_microseconds");
}
