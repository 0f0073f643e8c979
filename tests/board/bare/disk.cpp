// The CompactFlash card on the second IDE interface: IDENTIFY, reads by interrupt in LBA and CHS, with 16-
// and 32-bit data, multiple mode, a write, a soft reset, and the empty first interface. The scenario gives
// a card whose byte i of sector s holds s * 7 + i.
#include "card.h"

namespace {

using namespace card;

u16 words[4][256];
volatile unsigned interrupts, blocks_read, sectors_per_block = 1;
volatile bool use_32_bits;

// Block k goes to words[k * sectors_per_block].
void take_block()
{
    for (unsigned n = 0; n < sectors_per_block * 256; n += use_32_bits ? 2 : 1) {
        u16* into = &words[blocks_read * sectors_per_block % 4][0] + n;
        if (use_32_bits) {
            u32 pair = physical<u32>(ports + data);
            into[0] = pair, into[1] = pair >> 16;
        } else {
            *into = physical<u16>(ports + data);
        }
    }
    blocks_read = blocks_read + 1;
}

void on_disk(exception_frame& frame)
{
    CHECK_EQ(frame.cause & 0xff00, shared_line << 8);
    CHECK_EQ(physical<u16>(giu_status) & (1 << card::pin), 1 << card::pin);
    interrupts = interrupts + 1;
    u8 status = port(command); // quiets the drive
    CHECK_EQ(READ_CP0(cp0::cause) & 0xff00, 0u);
    if (status & request)
        take_block();
}

void wait_for(unsigned wanted_interrupts)
{
    while (interrupts < wanted_interrupts)
        asm volatile(".word 0x42000021; nop; nop; nop" ::: "memory"); // standby
}

void issue(u8 code, u32 lba, u8 sectors, bool chs = false, u32 spt = 0, u32 heads = 0)
{
    if (chs) {
        u32 track = lba / spt, cylinder = track / heads;
        port(sector) = lba % spt + 1;
        port(cylinder_low) = cylinder;
        port(cylinder_high) = cylinder >> 8;
        port(select) = 0xa0 | track % heads;
    } else {
        port(sector) = lba;
        port(cylinder_low) = lba >> 8;
        port(cylinder_high) = lba >> 16;
        port(select) = 0xe0 | (lba >> 24 & 15);
    }
    port(count) = sectors;
    port(command) = code;
}

bool sector_holds_pattern(const u16* sector_words, u32 lba)
{
    const u8* bytes = reinterpret_cast<const u8*>(sector_words);
    for (unsigned i = 0; i < 512; i++)
        if (bytes[i] != u8(lba * 7 + i))
            return false;
    return true;
}

void start()
{
    physical<u16>(giu_enable) = 1 << card::pin;
    physical<u16>(icu_low_pins_mask) = 1 << card::pin;
    physical<u16>(icu_level1_mask) = giu_cascade;
    physical<u8>(control_port) = interrupts_on;
    on_interrupt = on_disk;
    enable_interrupts(shared_line);
}

void check_reads(u32 spt, u32 heads)
{
    struct {
        const char* name;
        u8 code;
        u32 lba;
        u8 sectors;
        unsigned per_block;
        bool chs, wide;
    } const reads[] = {
        {"lba", read_sectors, 5, 2, 1, false, false},
        {"chs", read_sectors, 37, 1, 1, true, false},
        {"32-bit", read_sectors, 9, 3, 1, false, true},
        {"multiple", read_multiple, 60, 4, 2, false, false},
    };
    for (const auto& each : reads) {
        interrupts = 0;
        blocks_read = 0;
        sectors_per_block = each.per_block;
        use_32_bits = each.wide;
        issue(each.code, each.lba, each.sectors, each.chs, spt, heads);
        CHECK_EQ(physical<u8>(control_port) & busy, busy); // the answer comes later
        wait_for(each.sectors / each.per_block);
        for (unsigned n = 0; n < each.sectors; n++)
            if (!CHECK(sector_holds_pattern(words[n], each.lba + n)))
                NOTE(each.name, n);
        if (!CHECK_EQ(blocks_read, each.sectors / each.per_block))
            NOTE(each.name);
        CHECK_EQ(port(command) & (busy | request | failed), 0);
    }
    sectors_per_block = 1;
    use_32_bits = false;
}

} // namespace

int main()
{
    // Nothing answers on the first interface.
    CHECK_EQ(physical<u8>(empty_ports + 7), 0xff);
    CHECK_EQ(physical<u8>(empty_ports + 2), 0xff);
    start();

    // IDENTIFY arrives by interrupt like a sector.
    issue(identify, 0, 1);
    wait_for(1);
    CHECK_EQ(words[0][0], 0x848a); // a CompactFlash card
    CHECK_EQ(words[0][49] & (1 << 9), 1 << 9);
    u32 total = words[0][60] | u32(words[0][61]) << 16;
    CHECK_EQ(total, 2048u);
    u32 cylinders = words[0][1], heads = words[0][3], spt = words[0][6];
    CHECK_EQ(cylinders * heads * spt, total);
    CHECK_EQ(words[0][27], u16('K' << 8 | 'a')); // "Kavro", each word's bytes swapped

    interrupts = 0;
    issue(set_multiple, 0, 2);
    wait_for(1);
    CHECK_EQ(port(command) & failed, 0);
    check_reads(spt, heads);

    // A write: the first block is asked for without an interrupt, the end comes with one.
    interrupts = 0;
    issue(write_sectors, 20, 1);
    while (!(port(command) & request))
        ;
    CHECK_EQ(interrupts, 0u);
    for (unsigned n = 0; n < 256; n++)
        physical<u16>(ports + data) = 0xbe00 | n;
    wait_for(1);
    CHECK_EQ(port(command) & (busy | failed), 0);

    // A read past the end fails with an error, by interrupt.
    interrupts = 0;
    issue(read_sectors, total, 1);
    wait_for(1);
    CHECK_EQ(port(command) & failed, failed);
    CHECK_EQ(port(error), 0x10); // sector not found

    // A soft reset through the control port.
    physical<u8>(control_port) = interrupts_on | soft_reset;
    physical<u8>(control_port) = interrupts_on;
    CHECK_EQ(port(command) & busy, busy);
    while (port(command) & busy)
        ;
    CHECK_EQ(port(error), 1);
    CHECK_EQ(port(count), 1);
    CHECK_EQ(port(sector), 1);
    disable_interrupts();
    return 0;
}
