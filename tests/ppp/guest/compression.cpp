// Runs as init, with the toy compression method in the kernel: two units on the two ends of one pseudo
// terminal agree on it through CCP, send compressed frames, and fall back when it shuts down or fails.
#include <kavro/abi/fcntl.h>
#include <kavro/abi/ppp.h>
#include <kavro/abi/termios.h>
#include <runtime/runtime.h>
#include <support/check.h>

#include "ppp_guest.h"

namespace {

using ppp_guest::make_raw;

constexpr u8 toy_option = 250;

// A unit on one end of the line.
struct end {
    int line = -1;
    int unit = -1;
};

end unit_on(const char* path)
{
    end e;
    e.line = open(path, O_RDWR | O_NOCTTY);
    CHECK_GE(e.line, 0);
    make_raw(e.line);
    int discipline = N_PPP;
    CHECK_EQ(ioctl(e.line, TIOCSETD, long(&discipline)), 0);
    e.unit = open("/dev/ppp", O_RDWR);
    CHECK_GE(e.unit, 0);
    int number = -1;
    CHECK_EQ(ioctl(e.unit, PPP_IOC_NEW_UNIT, long(&number)), 0);
    CHECK_EQ(ioctl(e.line, PPP_IOC_ATTACH_UNIT, long(&number)), 0);
    CHECK_EQ(fcntl(e.unit, F_SETFL, O_RDWR | O_NONBLOCK), 0);
    return e;
}

void set_flags(int fd, int flags)
{
    CHECK_EQ(ioctl(fd, PPP_IOC_SET_FLAGS, long(&flags)), 0);
}

int flags_of(int fd)
{
    int flags = 0;
    CHECK_EQ(ioctl(fd, PPP_IOC_GET_FLAGS, long(&flags)), 0);
    return flags;
}

void install(int fd, bool transmit)
{
    u8 option[] = {toy_option, 2};
    ppp_option_data data = {uintptr_t(option), sizeof option, transmit};
    CHECK_EQ(ioctl(fd, PPP_IOC_SET_COMPRESS, long(&data)), 0);
}

struct frame {
    u8 data[64];
    int length = 0;
};

// The next frame for a unit's reader, waiting a little for the line.
frame next_frame(int fd)
{
    frame got;
    pollfd one = {fd, POLLIN, 0};
    CHECK_EQ(poll(&one, 1, 2000), 1);
    got.length = read(fd, got.data, sizeof got.data);
    return got;
}

void send(int fd, const u8* data, int length)
{
    CHECK_EQ(write(fd, data, length), length);
}

} // namespace

int main(int, char**, char**)
{
    end b = unit_on("/dev/ptyp0"); // the master opens first
    end a = unit_on("/dev/ttyp0");
    install(a.unit, true);
    install(b.unit, false);
    set_flags(a.unit, SC_CCP_OPEN);
    set_flags(b.unit, SC_CCP_OPEN);

    // One Configure-Ack starts the compressor where it leaves and the decompressor where it arrives.
    const u8 ack[] = {0x80, 0xFD, 0x02, 0x01, 0x00, 0x06, toy_option, 0x02};
    send(a.unit, ack, sizeof ack);
    frame got = next_frame(b.unit);
    CHECK_EQ(got.length, int(sizeof ack));
    CHECK(flags_of(a.unit) & SC_COMP_RUN);
    CHECK(flags_of(b.unit) & SC_DECOMP_RUN);

    // Only with CCP up are frames sent compressed; either way they arrive as they were written.
    const u8 ipcp[] = {0x80, 0x21, 0x01, 0x07, 0x00, 0x0A, 0x03, 0x06, 10, 0, 2, 15};
    for (int up = 0; up < 2; up++) {
        set_flags(a.unit, SC_CCP_OPEN | (up ? SC_CCP_UP : 0));
        send(a.unit, ipcp, sizeof ipcp);
        got = next_frame(b.unit);
        CHECK_EQ(got.length, int(sizeof ipcp));
        CHECK_EQ(memcmp(got.data, ipcp, sizeof ipcp), 0);
    }

    // A frame that will not expand reaches the reader as it came, and stops decompression.
    u8 poisoned[] = {0x80, 0x21, 0xEE, 0x00};
    send(a.unit, poisoned, sizeof poisoned);
    got = next_frame(b.unit);
    CHECK_EQ(got.length, int(sizeof poisoned) + 2);
    CHECK_EQ(got.data[0], 0x00);
    CHECK_EQ(got.data[1], 0xFD);
    CHECK(flags_of(b.unit) & SC_DC_ERROR);
    send(a.unit, ipcp, sizeof ipcp);
    got = next_frame(b.unit);
    CHECK_EQ(got.data[1], 0xFD);

    // A Reset-Ack from the compressor's side lets decompression go on.
    const u8 reset_ack[] = {0x80, 0xFD, 0x0F, 0x02, 0x00, 0x04};
    set_flags(b.unit, SC_CCP_OPEN | SC_CCP_UP);
    send(a.unit, reset_ack, sizeof reset_ack);
    got = next_frame(b.unit);
    CHECK_EQ(got.length, int(sizeof reset_ack)); // CCP itself is never compressed
    CHECK(!(flags_of(b.unit) & SC_DC_ERROR));
    send(a.unit, ipcp, sizeof ipcp);
    got = next_frame(b.unit);
    CHECK_EQ(memcmp(got.data, ipcp, sizeof ipcp), 0);

    // Closing CCP on the receiving side frees its decompressor: compressed frames then arrive as they are.
    set_flags(b.unit, 0);
    CHECK(!(flags_of(b.unit) & SC_DECOMP_RUN));
    send(a.unit, ipcp, sizeof ipcp);
    got = next_frame(b.unit);
    CHECK_EQ(got.length, int(sizeof ipcp) + 2);
    CHECK_EQ(got.data[1], 0xFD);

    // And on the sending side the compressor stops.
    set_flags(a.unit, 0);
    CHECK(!(flags_of(a.unit) & SC_COMP_RUN));
    send(a.unit, ipcp, sizeof ipcp);
    got = next_frame(b.unit);
    CHECK_EQ(memcmp(got.data, ipcp, sizeof ipcp), 0);
    checks_done(0);
    for (;;)
        pause();
}
