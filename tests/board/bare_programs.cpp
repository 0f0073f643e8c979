// The board's own checks: bare-metal programs that exercise the processor and the units without a kernel.
#include "workload.h"

#include <support/scenario.h>

namespace {

// The name must match the program's file under the build folder: "tlb" gives
// tests/board/bare/tlb.elf.
fs::path bare_program(std::string_view name)
{
    return build_folder() / "tests/board/bare" / (std::string(name) + ".elf");
}

// Tests that need nothing between boot and run call run_program. The others boot first, set faults
// or input on the booted board, then run it.
class bare_metal : public scenario {
protected:
    // Boots the program and runs it to its end, which is a clean power-off.
    void run_program(std::string_view name, duration limit = 10s)
    {
        boot(bare_program(name));
        run_program_booted(limit);
    }

    void run_program_booted(duration limit = 10s)
    {
        // A failed ASSERT returns from this helper only, so the calling test carries on with its
        // own checks after it.
        ASSERT_TRUE(run_until_checks_done(limit)) << report();
        // A program that ends without a single check would otherwise count as a success.
        EXPECT_GT(checks().passed(), 0u);
        EXPECT_EQ(run_to_end(1ms), ending::powered_off);
    }
};

TEST_F(bare_metal, reports_reach_the_scenario)
{
    boot(bare_program("reports"));
    std::vector<check_failure> failures;
    checks().on_failure = [&](const check_failure& failure) { failures.push_back(failure); };
    ASSERT_TRUE(run_until_checks_done(1s));
    // The two passes are 1 + 1 == 2 and 6 * 7 == 42; the third check fails on purpose and goes to
    // the handler above.
    EXPECT_EQ(checks().passed(), 2u);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].file, "tests/board/bare/reports.cpp");
    // This is the place of the failing CHECK_EQ in reports.cpp, so adding or removing a line above
    // it there breaks this test.
    EXPECT_EQ(failures[0].line, 9u);
    EXPECT_EQ(failures[0].message, "answer == 42 failed: 41 (0x29) against 42 (0x2a)");
    EXPECT_EQ(checks().notes(), std::vector<std::string>{"the answer 41 (0x29)"});
    // The final status is what the program's main returns.
    EXPECT_EQ(checks().done(), 7);
    EXPECT_EQ(run_to_end(1ms), ending::powered_off);
}

TEST_F(bare_metal, instructions)
{
    run_program("instructions");
    EXPECT_GT(checks().passed(), 50u);
}

TEST_F(bare_metal, exceptions)
{
    boot(bare_program("exceptions"));
    handheld().set_bus_error({0x01f00000, 0x01f01000});
    ASSERT_TRUE(run_until_checks_done(1s));
    EXPECT_GT(checks().passed(), 300u);
}

TEST_F(bare_metal, tlb)
{
    run_program("tlb");
}

TEST_F(bare_metal, timer)
{
    run_program("timer");
}

// Byte i of sector s holds s * 7 + i.
TEST_F(bare_metal, disk_by_interrupt)
{
    std::string bytes(MB, '\0');
    // The sum is cut to a byte: sector 5 starts at 35, while sector 40 starts at 280, which is
    // stored as 24.
    for (size_t n = 0; n < bytes.size(); n++)
        bytes[n] = char(n / 512 * 7 + n % 512);
    fs::path image = folder() / "pattern.img";
    write_file(image, bytes);
    use_disk(drive_slot::hdc, image);
    run_program("disk");

    std::string written = read_file(disk_file(drive_slot::hdc)).substr(20 * 512, 512);
    // The sector is read as 256 little-endian words, so word 5 is the bytes 0x05, 0xbe.
    for (unsigned n = 0; n < 256; n++)
        ASSERT_EQ(u8(written[2 * n]) | u8(written[2 * n + 1]) << 8, 0xbe00 | n) << "word " << n;
    const std::vector<ata_command>& commands = drive(drive_slot::hdc).log;
    // This must be an ASSERT, as the lines below index up to the third command.
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[0].code, ata::identify);
    EXPECT_EQ(commands[2].code, ata::read_sectors);
    EXPECT_EQ(commands[2].sector, 5u);
    EXPECT_EQ(commands[2].count, 2u);
}

TEST_F(bare_metal, serial_line)
{
    boot(bare_program("serial"));
    type("abcdefghij");
    handheld().serial.send('x', serial_unit::line_error::parity);
    // The eleven characters take about 11.5 ms, so by 100 ms the program has moved on to waiting
    // for the carrier. It would wait forever without this event.
    at(100ms, [&] { handheld().serial.set(serial_unit::input::carrier, false); });
    ASSERT_TRUE(run_until_checks_done(1s));
    EXPECT_GT(checks().passed(), 0u);
    EXPECT_EQ(output(), "sixteen letters\ndriven by the transmit interrupt\r\n");
}

TEST_F(bare_metal, machine_at_power_on)
{
    run_program("machine");
}

// Each row needs a board of its own, so this is a plain TEST that builds a scenario per row
// instead of using the fixture.
TEST(bare_metal_endings, restart_sleep_and_power)
{
    struct row {
        const char* option;
        duration limit;
        ending expected;
        duration at_least;
        u64 most_instructions;
    };
    const row rows[] = {
        {"restart", 1s, ending::restart, 0s, 100'000},
        {"deadman", 5s, ending::restart, 1s, 30'000'000}, // the switch's period is a second
        {"sleep", 2h, ending::none, 2h, 100'000},         // two idle hours cost nothing
    };
    for (const row& each : rows) {
        struct one : scenario {
            // A scenario is a test fixture, whose pure virtual TestBody must be defined before one
            // can be created by hand.
            void TestBody() override {}
        } run;
        run.boot(bare_program("machine"), each.option);
        EXPECT_EQ(run.run_to_end(each.limit), each.expected) << each.option;
        EXPECT_GE(run.now(), each.at_least) << each.option;
        EXPECT_LT(run.handheld().cpu.instructions(), each.most_instructions) << each.option;
    }
}

TEST_F(bare_metal, workload_gives_the_hosts_result)
{
    // run_program would not do here: the workload makes no checks, and that helper demands at
    // least one pass. The rounds given here must equal the 2 passed to the host's run below.
    boot(bare_program("workload"), "rounds=2");
    ASSERT_TRUE(run_until_checks_done(10s)) << report();
    auto state = std::make_unique<workload::state>();
    EXPECT_EQ(view().read<u64>("workload_result"), workload::run(*state, 2));
}

// The power goes as the first sector reaches the card, and the run ends there.
TEST_F(bare_metal, power_cut_after_a_write)
{
    use_blank_disk(drive_slot::hdc, 1);
    boot(bare_program("disk"));
    checks().on_failure = nullptr; // the reads find no pattern on a blank card
    cut_power_after_writes(drive_slot::hdc, 1);
    EXPECT_EQ(run_to_end(10s), ending::power_cut);
    // The power went before the program could report its final status.
    EXPECT_FALSE(checks().done());
    std::string written = read_file(disk_file(drive_slot::hdc)).substr(20 * 512, 2);
    EXPECT_EQ(u8(written[0]) | u8(written[1]) << 8, 0xbe00);
}

TEST_F(bare_metal, disk_faults)
{
    fs::path card = use_blank_disk(drive_slot::hdc, 1);
    boot(bare_program("disk_faults"));
    using kind = drive_fault::kind;
    // A reference to the drive's own list, so the counts read at the end are those the run left
    // behind.
    std::vector<drive_fault>& faults = drive(drive_slot::hdc).faults;
    faults.push_back({.what = kind::bad_read, .sector = 100});
    faults.push_back({.what = kind::bad_read, .sector = 201});
    faults.push_back({.what = kind::bad_write, .sector = 300});
    faults.push_back({.what = kind::abort, .command = ata::identify});
    faults.push_back({.what = kind::lost_interrupt, .sector = 400});
    faults.push_back({.what = kind::stay_busy, .sector = 500});
    faults.push_back({.what = kind::write_fault, .sector = 600});
    run_program_booted();
    // The failed write must leave its sector as blank as it was.
    EXPECT_EQ(read_file(card).substr(300 * 512, 512), std::string(512, '\0'));
    // A count of zero shows that the program really met the fault; one left over would mean its
    // path was not exercised.
    for (const drive_fault& each : faults)
        EXPECT_EQ(each.times, 0) << int(each.what);
}

TEST_F(bare_metal, stuck_and_forced_interrupts)
{
    use_blank_disk(drive_slot::hdc, 1);
    boot(bare_program("disk_faults"), "stuck");
    handheld().ide1.stick_interrupt(true);
    handheld().interrupts.force(12, true);
    run_program_booted();
}

TEST_F(bare_metal, caches_modelled)
{
    // Set before the boot, so the program runs with modelled caches from its first instruction;
    // the boot option tells it to expect them.
    hardware.cpu.model_caches = true;
    boot(bare_program("caches"), "modelled");
    run_program_booted();
}

TEST_F(bare_metal, caches_not_modelled)
{
    run_program("caches");
}

} // namespace
