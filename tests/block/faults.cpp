// Injected drive faults: the driver retries, recalibrates and resets in its fixed order, fails only the
// buffer that the drive cannot give, and goes on with later I/O.
#include <support/scenario.h>

namespace {

constexpr u32 bad_sector = 20000;
constexpr u32 other_sector = 24000;

struct fault_case {
    const char* name;
    drive_fault fault;
    bool writes;
    bool first_fails;
    const char* sequence; // R read, W write, C recalibrate, G set geometry, I idle, X reset
};

class drive_faults : public scenario, public ::testing::WithParamInterface<fault_case> {};

char letter_of(const ata_command& command)
{
    switch (command.code) {
    case ata::read_sectors:
    case ata::read_multiple:
        return 'R';
    case ata::write_sectors:
    case ata::write_multiple:
        return 'W';
    case ata::recalibrate:
        return 'C';
    case ata::set_geometry:
        return 'G';
    case ata::soft_reset:
        return 'X';
    case ata::idle_immediate:
        return 'I';
    default:
        return '?';
    }
}

TEST_P(drive_faults, recover_in_order)
{
    const fault_case& wanted = GetParam();
    use_blank_disk(drive_slot::hdc, 32);
    boot(driver_image("block", "faults"),
         std::string("faults=") + (wanted.writes ? "1" : "0") + "," + (wanted.first_fails ? "1" : "0"));
    drive(drive_slot::hdc).faults.push_back(wanted.fault);
    ASSERT_TRUE(run_until_checks_done(120s)) << report();

    // From the first command that reaches the bad sector up to the read elsewhere.
    std::string sequence;
    bool started = false;
    for (const ata_command& command : drive(drive_slot::hdc).log) {
        bool transfers = command.reads() || command.writes();
        if (transfers && command.sector == other_sector)
            break;
        started |= transfers && command.sector <= bad_sector && bad_sector < command.sector + command.count;
        if (started)
            sequence += letter_of(command);
    }
    EXPECT_EQ(sequence, wanted.sequence);
}

using kind = drive_fault::kind;
constexpr int always = drive_fault::always;

const fault_case fault_cases[] = {
    // An uncorrectable sector is not tried again; the rest of the request goes on.
    {"uncorrectable", {kind::bad_read, bad_sector, {}, ata::uncorrectable, always}, false, true, "RR"},
    // Other errors: recalibrate after the 2nd and 6th failures, reset after the 4th and 8th, give up at the
    // 9th.
    {"persistent_id_not_found",
     {kind::bad_read, bad_sector, {}, ata::id_not_found, always},
     false,
     true,
     "RRCRRXGCRRCRRXGCRR"},
    {"three_id_not_found", {kind::bad_read, bad_sector, {}, ata::id_not_found, 3}, false, false, "RRCRR"},
    // A write fault asks for a reset at once.
    {"write_fault", {kind::write_fault, {}, ata::write_sectors, {}, 1}, true, false, "WXGCW"},
    // A lost interrupt is noticed by the timer, which finds the data ready.
    {"lost_interrupt", {kind::lost_interrupt, bad_sector, {}, {}, 1}, false, false, "R"},
    // A drive that stays busy is told to stop, and reset, when the timer fires.
    {"stays_busy", {kind::stay_busy, bad_sector, {}, {}, 1}, false, false, "RIXGCR"},
};

INSTANTIATE_TEST_SUITE_P(faults, drive_faults, ::testing::ValuesIn(fault_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
