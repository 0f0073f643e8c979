// What a cold sequential read of a file on the card costs, in instructions executed for each byte:
// the system call, ext2, the page cache, the block layer, the IDE driver and its PIO loop together.
#include <support/scenario.h>

namespace {

TEST_F(scenario, cost_of_a_cold_sequential_read)
{
    ext2_volume root = bare_root();
    std::string contents(4 << 20, '\0');
    for (size_t i = 0; i < contents.size(); i++)
        contents[i] = char(i % 65536 % 251);
    root.add_file("/big", contents);
    root.add_program("/sbin/init", guest_program("block", "cold_read"));
    use_disk(drive_slot::hdc, root);
    boot();

    ASSERT_TRUE(run_until_checks_done(120s)) << report();
    ASSERT_EQ(checks().failures().size(), 0u);
    double per_byte = checks().instructions_for("read") / contents.size();
    RecordProperty("cold_read_per_byte", std::to_string(per_byte));
    std::printf("cold sequential read: %.3f instructions a byte\n", per_byte);
}

} // namespace
