// What the machine shows before anything has set it up: the processor's identity, RAM as it is at power-on
// and where it ends, and the on-chip registers. With a boot option it ends its run in one of the ways a
// kernel can: "restart" jumps to the reset vector, "deadman" starts the deadman switch, "sleep" stands by
// with interrupts on and nothing to wake it.
#include "bare.h"

namespace {

constexpr u32 ram_end = 16 << 20; // the scenario gives 16 MB
constexpr u32 power_on_pattern = 0xefefefef;

extern "C" char _end[];

void check_identity()
{
    u32 prid = READ_CP0(cp0::prid);
    CHECK_EQ(prid >> 8 & 0xff, 0x0cu);
    u32 config = READ_CP0(cp0::config);
    CHECK_EQ(config & (1 << 17), 1u << 17);        // no secondary cache
    CHECK_EQ(config & (3 << 4), 0u);               // 16-byte lines
    CHECK_EQ(physical<u16>(0x0b000010) >> 12, 2u); // the product field of the revision register
    CHECK_NE(physical<u16>(0x0b000014) & 0x1f, 0u);
}

void check_memory()
{
    // RAM that nobody has written holds the power-on pattern.
    CHECK_EQ(physical<u32>(ram_end - 4), power_on_pattern);
    CHECK_EQ(physical<u32>(reinterpret_cast<u32>(_end) + 0x10000), power_on_pattern);

    // Beyond the end, writes vanish: nothing echoes, nothing aliases, and nothing raises a bus error.
    unsigned before = last_exception.count;
    u32 probe = ram_end + (1 << 20) - 16;
    physical<u32>(probe) = 0x1234a5a5;
    physical<u32>(probe - 16) = 0x00ff00ff;
    CHECK_EQ(physical<u32>(probe), 0xffffffffu);
    CHECK_EQ(physical<u32>(probe - ram_end), power_on_pattern); // no alias at the start of RAM
    CHECK_EQ(physical<u32>((64 << 20) - 16), 0xffffffffu);
    CHECK_EQ(last_exception.count, before);
    // The last word of RAM keeps what is written.
    physical<u32>(ram_end - 4) = 0x1234a5a5;
    CHECK_EQ(physical<u32>(ram_end - 4), 0x1234a5a5u);
}

void check_clock_mask()
{
    physical<u16>(0x0b000060) = 0x102;
    CHECK_EQ(physical<u16>(0x0b000060), 0x102);
}

// The PC Card controller keeps its registers behind an index port; other ports read as all ones.
void check_io_ports()
{
    constexpr u32 index_port = 0x150003e0, data_port = 0x150003e1;
    physical<u8>(index_port) = 2;
    physical<u8>(data_port) = 0x90;
    physical<u8>(index_port) = 3;
    physical<u8>(data_port) = 0x63;
    physical<u8>(index_port) = 2;
    CHECK_EQ(physical<u8>(data_port), 0x90);
    CHECK_EQ(physical<u8>(index_port), 2);
    CHECK_EQ(physical<u8>(0x150003f8), 0xff);
}

} // namespace

int main()
{
    if (has_boot_option("restart")) {
        reinterpret_cast<void (*)()>(0xbfc00000)();
    } else if (has_boot_option("deadman")) {
        constexpr u32 deadman[] = {0x0b0000e4, 0x0b0000e2, 0x0b0000e0};
        for (u32 address : deadman)
            physical<u16>(address) = 1;
        enable_interrupts(0); // a spin with interrupts off would be a hang
        for (;;)
            ;
    } else if (has_boot_option("sleep")) {
        enable_interrupts(0);
        for (;;)
            asm volatile(".word 0x42000021; nop; nop; nop");
    }
    check_identity();
    check_memory();
    check_clock_mask();
    check_io_ports();
    return 0;
}
