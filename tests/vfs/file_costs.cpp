// What cached reads and starting programs cost, in instructions executed, from a program on an ext2 root.
#include <support/scenario.h>

namespace {

// Boots a guest that does two labelled stretches of work, divides the instructions counted for
// each by the amount of work, and records both costs as test properties without holding them to a
// limit.
TEST_F(scenario, costs_of_cached_reads_and_new_programs)
{
    ext2_volume root = bare_root();
    root.add_file("/big", std::string(256 * 1024, 'r'));
    root.add_program("/bin/nothing", guest_program("vfs", "nothing"));
    root.add_program("/sbin/init", guest_program("vfs", "file_costs"));
    use_disk(drive_slot::hdc, root);
    boot();

    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    ASSERT_EQ(checks().failures().size(), 0u);

    // 4 * 64 * 1024 is 262144 bytes, the size of /big. Both divisors must match what the guest
    // does.
    double read_cost = checks().instructions_for("read") / (4 * 64 * 1024);
    double program_cost = checks().instructions_for("programs") / 10;
    RecordProperty("cached_read_per_byte", std::to_string(read_cost));
    RecordProperty("fork_exec_exit_wait", std::to_string(program_cost));
    std::printf("cached read %.3f a byte, fork, exec, exit and wait %.0f instructions\n", read_cost,
                program_cost);
}

} // namespace
