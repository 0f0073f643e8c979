// The faults that a scenario can give the card, as a driver meets them. The scenario makes sector 100
// unreadable, sector 201 too, sector 300 unwritable, aborts IDENTIFY, loses the interrupt of the read of
// sector 400, leaves the drive busy after the read of sector 500, and gives a write fault at sector 600.
// With the boot option "stuck" it instead holds the card's interrupt line up and forces interrupt 12.
#include "card.h"

namespace {

using namespace card;

volatile unsigned interrupts;

void on_disk(exception_frame&)
{
    interrupts = interrupts + 1;
    u8 quieted = port(command); // reading the status quiets the drive
    (void)quieted;
}

u32 elapsed()
{
    return physical<u16>(elapsed_low);
}

// Waits for the interrupt, for at most about `counts` of the RTC unit; false if it did not come.
bool wait_for_interrupt(unsigned before, u32 counts = 3000)
{
    u32 start = elapsed();
    while (interrupts == before)
        if (u16(elapsed() - start) > counts)
            return false;
    return true;
}

void issue(u8 code, u32 lba, u8 sectors)
{
    port(sector) = lba;
    port(cylinder_low) = lba >> 8;
    port(cylinder_high) = lba >> 16;
    port(select) = 0xe0;
    port(count) = sectors;
    port(command) = code;
}

void read_data(u16* into, unsigned words)
{
    for (unsigned n = 0; n < words; n++)
        into[n] = physical<u16>(ports + data);
}

u16 buffer[256];

void check_faults()
{
    struct {
        const char* name;
        u8 code;
        u32 lba;
        u8 sectors;
        u8 status;
        u8 error;
    } const failing[] = {
        {"bad sector", read_sectors, 100, 1, failed, 0x40},
        {"aborted", identify, 0, 1, failed, 0x04},
    };
    for (const auto& each : failing) {
        unsigned before = interrupts;
        issue(each.code, each.lba, each.sectors);
        bool right = CHECK(wait_for_interrupt(before));
        right &= CHECK_EQ(port(command) & (busy | fault | request | failed), each.status);
        right &= CHECK_EQ(port(error), each.error);
        if (!right)
            NOTE(each.name);
    }

    // The first of two sectors arrives, the second fails.
    unsigned before = interrupts;
    issue(read_sectors, 200, 2);
    CHECK(wait_for_interrupt(before));
    CHECK_EQ(port(command) & (request | failed), request);
    read_data(buffer, 256);
    CHECK(wait_for_interrupt(before + 1));
    CHECK_EQ(port(command) & failed, failed);
    CHECK_EQ(port(error), 0x40);

    // A failed write leaves the sector as it was.
    before = interrupts;
    issue(write_sectors, 300, 1);
    while (!(port(command) & request))
        ;
    for (unsigned n = 0; n < 256; n++)
        physical<u16>(ports + data) = 0xdead;
    CHECK(wait_for_interrupt(before));
    CHECK_EQ(port(command) & failed, failed);

    // The data is there, but the interrupt never comes.
    before = interrupts;
    issue(read_sectors, 400, 1);
    CHECK(!wait_for_interrupt(before));
    CHECK_EQ(port(command) & (busy | request), request);
    read_data(buffer, 256);

    // A drive that stays busy until a soft reset.
    before = interrupts;
    issue(read_sectors, 500, 1);
    CHECK(!wait_for_interrupt(before));
    CHECK_EQ(port(command) & busy, busy);
    physical<u8>(control_port) = interrupts_on | soft_reset;
    physical<u8>(control_port) = interrupts_on;
    while (port(command) & busy)
        ;
    CHECK_EQ(port(command) & ready, ready);

    before = interrupts;
    issue(write_sectors, 600, 1);
    while (!(port(command) & (request | failed)))
        ;
    if (port(command) & request)
        for (unsigned n = 0; n < 256; n++)
            physical<u16>(ports + data) = 0;
    CHECK(wait_for_interrupt(before));
    CHECK_EQ(port(command) & (fault | failed), fault | failed);
}

// A stuck line stays up whatever the drive says; a forced source is pending until it is let go.
void check_stuck_lines()
{
    disable_interrupts();
    CHECK_EQ(port(command) & busy, 0);
    CHECK_EQ(physical<u16>(giu_status) & (1 << card::pin), 1 << card::pin);
    CHECK_EQ(READ_CP0(cp0::cause) & (shared_line << 8), shared_line << 8);
    constexpr u16 forced_bit = 1 << (12 - 8);
    CHECK_EQ(physical<u16>(icu_level1_status) & forced_bit, forced_bit);
    physical<u16>(icu_low_pins_mask) = 0;
    physical<u16>(icu_level1_mask) = forced_bit;
    CHECK_EQ(READ_CP0(cp0::cause) & (shared_line << 8), shared_line << 8);
    physical<u16>(icu_level1_mask) = 0;
    CHECK_EQ(READ_CP0(cp0::cause) & (shared_line << 8), 0u);
}

} // namespace

int main()
{
    physical<u16>(giu_enable) = 1 << card::pin;
    physical<u16>(icu_low_pins_mask) = 1 << card::pin;
    physical<u16>(icu_level1_mask) = giu_cascade;
    physical<u8>(control_port) = interrupts_on;
    if (has_boot_option("stuck")) {
        check_stuck_lines();
        return 0;
    }
    on_interrupt = on_disk;
    enable_interrupts(shared_line);
    check_faults();
    disable_interrupts();
    return 0;
}
