// The serial unit: characters paced at the programmed rate, the receive FIFO's trigger level and time-out,
// a line error, the loss of the carrier, and output driven by the transmit interrupt. The scenario types
// "abcdefghij", then an 'x' with a parity error, and drops the carrier after 100 ms.
#include "bare.h"

namespace {

constexpr u32 base = 0x0c000000;
enum : u32 { data, ier, iir, lcr, mcr, lsr, msr };
enum : u8 { data_ready = 1, parity_error = 4, holding_empty = 0x20, idle = 0x40 };
enum : u8 { received = 1, transmit = 2, line_status = 4, modem_status = 8 };
constexpr u16 serial_bit = 1 << 9;

volatile u8& reg(u32 n)
{
    return physical<u8>(base + n);
}

u32 elapsed()
{
    return physical<u16>(elapsed_low) | u32(physical<u16>(elapsed_low + 2)) << 16;
}

void standby()
{
    asm volatile(".word 0x42000021; nop; nop; nop" ::: "memory");
}

char got[32];
u8 errors[32];
volatile unsigned got_count, identities[8], carrier_changes;
const char* volatile sending;

void on_serial(exception_frame&)
{
    for (;;) {
        u8 why = reg(iir);
        if (why & 1)
            return;
        identities[why >> 1 & 7] = identities[why >> 1 & 7] + 1;
        switch (why & 0x0f) {
        case 0x06: // line status
        case 0x04: // received data
        case 0x0c: // time-out
            while (u8 status = reg(lsr)) {
                if (!(status & data_ready))
                    break;
                errors[got_count % 32] = status & 0x1e;
                got[got_count % 32] = reg(data);
                got_count = got_count + 1;
            }
            break;
        case 0x02: // transmitter empty
            for (int n = 0; n < 16 && *sending; n++) {
                reg(data) = *sending;
                sending = sending + 1;
            }
            if (!*sending)
                reg(ier) = reg(ier) & ~transmit;
            break;
        case 0x00:
            if ((reg(msr) & 0x88) == 0x08)
                carrier_changes = carrier_changes + 1;
            break;
        }
    }
}

void set_rate(u16 divisor)
{
    reg(lcr) = 0x83;
    reg(data) = divisor;
    reg(ier) = divisor >> 8;
    reg(lcr) = 0x03; // 8 bits, no parity, one stop bit: 10 bits a character
}

bool same(const char* a, const char* b, unsigned length)
{
    for (unsigned n = 0; n < length; n++)
        if (a[n] != b[n])
            return false;
    return true;
}

} // namespace

int main()
{
    set_rate(120); // 9600 baud
    reg(2) = 0x81; // FIFO on, interrupt at 8 characters
    on_interrupt = on_serial;
    physical<u16>(icu_level1_mask) = serial_bit;
    reg(ier) = received | line_status;
    enable_interrupts(shared_line);

    // Nothing arrives until RTS is up.
    for (int n = 0; n < 2000; n++)
        asm volatile("nop");
    CHECK_EQ(reg(lsr) & data_ready, 0);
    u32 start = elapsed();
    reg(mcr) = 0x0b; // DTR, RTS, OUT2
    while (got_count < 11)
        standby();
    CHECK(same(got, "abcdefghijx", 11));
    bool only_x_is_bad = true;
    for (unsigned n = 0; n < 11; n++)
        only_x_is_bad &= errors[n] == (n == 10 ? parity_error : 0);
    CHECK(only_x_is_bad);
    CHECK_GE(identities[2], 1u); // the trigger level
    CHECK_GE(identities[6], 1u); // the time-out, for the two after it
    // Eleven characters of 10 bits at 9600 baud take 11.5 ms, or 376 counts of the RTC unit.
    CHECK_GE(elapsed() - start, 376u);

    reg(ier) = received | modem_status;
    while (!carrier_changes)
        standby();
    CHECK_EQ(reg(msr) & 0x80, 0);

    // Sixteen characters at 115200 baud: 1.39 ms, 45 counts.
    set_rate(10);
    start = elapsed();
    const char* text = "sixteen letters\n";
    for (int n = 0; n < 16; n++)
        reg(data) = text[n];
    while (!(reg(lsr) & idle))
        ;
    u32 took = elapsed() - start;
    CHECK_GE(took, 45u);
    CHECK_LE(took, 47u);

    // Enabling the transmit interrupt with the transmitter empty interrupts at once.
    sending = "driven by the transmit interrupt\r\n";
    reg(ier) = transmit;
    while (*sending)
        standby();
    while (!(reg(lsr) & idle))
        ;
    disable_interrupts();
    return 0;
}
