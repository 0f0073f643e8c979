// What file writes cost at the drive, on ext2 and on FAT32: the sectors written and the write commands
// given for each KB that a program wrote, from a scenario of the tests that counts the drive's commands
// between a guest's notes. A KB is two sectors, and a command carries at most 128 of them, so no file
// system can write a KB with fewer than 2 sectors or 1/64 of a command; what the order of writes asks for
// beside the data comes on top. Commits as a database makes them, a few pages at a time each synced, are
// judged by the sectors that a write command carries, against the most that one can.
#include "bench.h"

namespace {

using namespace bench;

constexpr double sectors_floor = 2;
constexpr double commands_floor = 2.0 / 128;
constexpr double most_sectors_a_command = 128;

double recorded(const std::string& scenario, const std::string& value)
{
    static std::map<std::string, std::map<std::string, double>> runs;
    auto found = runs.find(scenario);
    if (found == runs.end())
        found = runs.emplace(scenario, run_scenario("fat", "write_costs." + scenario)).first;
    auto entry = found->second.find(value);
    if (entry == found->second.end())
        throw std::runtime_error(scenario + " recorded no " + value);
    return entry->second;
}

} // namespace

// ext2 sends more write commands than FAT for the same bytes: a bitmap goes to the disk in a command of its
// own before anything that names what it marks taken, and a record, a new name or a removed name goes
// alone, as the few sectors that hold it, before what must follow it.
BENCH_COST("ext2: sequential 256 KB write, fsync: sectors", "a KB", at_most(2.5), sectors_floor)
{
    return recorded("on_ext2", "ext2_sequential_sectors_per_kb");
}

BENCH_COST("ext2: sequential 256 KB write, fsync: write commands", "a KB", at_most(0.05), commands_floor)
{
    return recorded("on_ext2", "ext2_sequential_commands_per_kb");
}

BENCH_COST("ext2: save of 64 KB by rename: sectors", "a KB", at_most(2.8), sectors_floor)
{
    return recorded("on_ext2", "ext2_save_sectors_per_kb");
}

BENCH_COST("ext2: save of 64 KB by rename: write commands", "a KB", at_most(0.35), commands_floor)
{
    return recorded("on_ext2", "ext2_save_commands_per_kb");
}

BENCH_COST("ext2: unlink of 33 MB, 600 KB written: sectors", "a KB", at_most(2.7), sectors_floor)
{
    return recorded("on_ext2", "ext2_unlink_sectors_per_kb");
}

BENCH_COST("ext2: unlink of 33 MB, 600 KB written: write commands", "a KB", at_most(0.18), commands_floor)
{
    return recorded("on_ext2", "ext2_unlink_commands_per_kb");
}

BENCH_COST("ext2: unlink of 33 MB, 600 KB written: board time", "ms", at_most(950), 0)
{
    return recorded("on_ext2", "ext2_unlink_ms");
}

BENCH_COST("FAT32: sequential 256 KB write, fsync: sectors", "a KB", at_most(2.5), sectors_floor)
{
    return recorded("on_fat32", "fat32_sequential_sectors_per_kb");
}

BENCH_COST("FAT32: sequential 256 KB write, fsync: write commands", "a KB", at_most(0.045), commands_floor)
{
    return recorded("on_fat32", "fat32_sequential_commands_per_kb");
}

BENCH_COST("FAT32: save of 64 KB by rename: sectors", "a KB", at_most(2.8), sectors_floor)
{
    return recorded("on_fat32", "fat32_save_sectors_per_kb");
}

BENCH_COST("FAT32: save of 64 KB by rename: write commands", "a KB", at_most(0.24), commands_floor)
{
    return recorded("on_fat32", "fat32_save_commands_per_kb");
}

BENCH_COST("FAT32: unlink of 33 MB, 600 KB written: sectors", "a KB", at_most(4.6), sectors_floor)
{
    return recorded("on_fat32", "fat32_unlink_sectors_per_kb");
}

BENCH_COST("FAT32: unlink of 33 MB, 600 KB written: write commands", "a KB", at_most(0.055), commands_floor)
{
    return recorded("on_fat32", "fat32_unlink_commands_per_kb");
}

BENCH_COST("FAT32: unlink of 33 MB, 600 KB written: board time", "ms", at_most(1600), 0)
{
    return recorded("on_fat32", "fat32_unlink_ms");
}

BENCH_COST("ext2: commits with a journal: sectors a write command", "a command", at_least(2.8),
           most_sectors_a_command)
{
    return recorded("on_ext2", "ext2_journal_sectors_per_command");
}

BENCH_COST("ext2: commits with a log: sectors a write command", "a command", at_least(9),
           most_sectors_a_command)
{
    return recorded("on_ext2", "ext2_log_sectors_per_command");
}

BENCH_COST("FAT32: commits with a journal: sectors a write command", "a command", at_least(5),
           most_sectors_a_command)
{
    return recorded("on_fat32", "fat32_journal_sectors_per_command");
}

BENCH_COST("FAT32: commits with a log: sectors a write command", "a command", at_least(7),
           most_sectors_a_command)
{
    return recorded("on_fat32", "fat32_log_sectors_per_command");
}
