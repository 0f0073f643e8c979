// Runs as init: line discipline 3 on pseudo terminals. One end speaks PPP; the other is raw, so the test
// sees and makes the very bytes of the line, or runs PPP too.
#include <kavro/abi/fcntl.h>
#include <kavro/abi/ppp.h>
#include <kavro/abi/termios.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>

#include "ppp_guest.h"

namespace {

using ppp_guest::fcs_of;
using ppp_guest::make_raw;

constexpr int unprivileged_user = 1000;

struct bytes {
    u8 data[4096];
    int length = 0;

    void add(u8 c) { data[length++] = c; }
    void add(const u8* from, int count)
    {
        for (int i = 0; i < count; i++)
            add(from[i]);
    }
    bool operator==(const bytes& other) const
    {
        return length == other.length && !memcmp(data, other.data, length);
    }
};

// A frame as a peer sends it: flag, address and control, every control character escaped.
bytes framed(const u8* frame, int length, bool address_control = true, bool good_check = true)
{
    bytes inner;
    if (address_control) {
        inner.add(0xFF);
        inner.add(0x03);
    }
    inner.add(frame, length);
    u16 fcs = ~fcs_of(inner.data, inner.length);
    if (!good_check)
        fcs ^= 1;
    inner.add(u8(fcs));
    inner.add(u8(fcs >> 8));
    bytes out;
    out.add(0x7E);
    for (int i = 0; i < inner.length; i++) {
        u8 c = inner.data[i];
        if (c < 0x20 || c == 0x7D || c == 0x7E) {
            out.add(0x7D);
            out.add(c ^ 0x20);
        } else {
            out.add(c);
        }
    }
    out.add(0x7E);
    return out;
}

struct line {
    int raw = -1; // the master, unless both speak PPP
    int ppp = -1; // the slave
};

line open_line(int index, bool both_ppp = false)
{
    char master[] = "/dev/ptyp0", slave[] = "/dev/ttyp0";
    master[9] = slave[9] = char('0' + index);
    line opened;
    opened.raw = open(master, O_RDWR);
    CHECK_GE(opened.raw, 0);
    opened.ppp = open(slave, O_RDWR | O_NOCTTY);
    CHECK_GE(opened.ppp, 0);
    make_raw(opened.ppp);
    make_raw(opened.raw);
    int discipline = N_PPP;
    CHECK_EQ(ioctl(opened.ppp, TIOCSETD, long(&discipline)), 0);
    if (both_ppp)
        CHECK_EQ(ioctl(opened.raw, TIOCSETD, long(&discipline)), 0);
    return opened;
}

void close_line(const line& opened)
{
    close(opened.ppp);
    close(opened.raw);
}

void set_nonblocking(int fd)
{
    CHECK_EQ(fcntl(fd, F_SETFL, O_RDWR | O_NONBLOCK), 0);
}

// What the raw end has received by now.
bytes drain(int fd)
{
    set_nonblocking(fd);
    bytes got;
    for (;;) {
        int n = read(fd, got.data + got.length, sizeof got.data - got.length);
        if (n <= 0)
            break;
        got.length += n;
    }
    CHECK_EQ(errno, EAGAIN);
    return got;
}

bytes read_frame(int fd)
{
    bytes got;
    got.length = read(fd, got.data, sizeof got.data);
    return got;
}

bytes of(const u8* data, int length)
{
    bytes b;
    b.add(data, length);
    return b;
}

// What the discipline writes: a flag before an LCP frame, address and control always, and control
// characters escaped even with an empty map; then the same for an IP frame with everything compressed.
void framing_on_the_wire()
{
    line l = open_line(0);
    const u8 request[] = {0xC0, 0x21, 0x01, 0x07, 0x00, 0x0A, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00};
    int empty_map = 0;
    CHECK_EQ(ioctl(l.ppp, PPP_IOC_SET_ACCM, long(&empty_map)), 0);
    int compressed = SC_COMP_PROT | SC_COMP_AC;
    CHECK_EQ(ioctl(l.ppp, PPP_IOC_SET_FLAGS, long(&compressed)), 0);
    CHECK_EQ(write(l.ppp, request, sizeof request), int(sizeof request));
    CHECK(drain(l.raw) == framed(request, sizeof request));

    const u8 ip[] = {0x00, 0x21, 0x45, 0x00, 0x01, 0x7E, 0x7D, 0x5E};
    CHECK_EQ(write(l.ppp, ip, sizeof ip), int(sizeof ip));
    bytes expected;
    u8 inner[] = {0x21, 0x45, 0x00, 0x01, 0x7E, 0x7D, 0x5E, 0, 0};
    u16 fcs = ~fcs_of(inner, 7);
    inner[7] = u8(fcs);
    inner[8] = u8(fcs >> 8);
    // The previous frame's closing flag separates them; only 0x7D and 0x7E are escaped now.
    for (u8 c : inner) {
        if (c == 0x7D || c == 0x7E) {
            expected.add(0x7D);
            expected.add(c ^ 0x20);
        } else {
            expected.add(c);
        }
    }
    expected.add(0x7E);
    CHECK(drain(l.raw) == expected);

    u32 map[8] = {};
    CHECK_EQ(ioctl(l.ppp, PPP_IOC_SET_XACCM, long(map)), 0);
    CHECK_EQ(ioctl(l.ppp, PPP_IOC_GET_XACCM, long(map)), 0);
    CHECK_EQ(map[0], 0u);
    CHECK_EQ(map[3], 0x60000000u);
    int mru = 576;
    CHECK_EQ(ioctl(l.ppp, PPP_IOC_SET_MRU, long(&mru)), 0);
    CHECK_EQ(ioctl(l.ppp, PPP_IOC_GET_MRU, long(&mru)), 0);
    CHECK_EQ(mru, 1500);
    close_line(l);
}

// Frames from the line: unescaped, checked, and delivered protocol number first.
void frames_from_the_line()
{
    line l = open_line(1);
    set_nonblocking(l.ppp);
    const u8 lcp[] = {0xC0, 0x21, 0x09, 0x01, 0x00, 0x08, 0x7E, 0x7D, 0x00, 0x01};
    bytes wire = framed(lcp, sizeof lcp);
    CHECK_EQ(write(l.raw, wire.data, wire.length), wire.length);
    CHECK(read_frame(l.ppp) == of(lcp, sizeof lcp));

    // A compressed protocol number comes back whole; address and control may be absent.
    const u8 ip[] = {0x21, 0x45, 0x00};
    const u8 ip_whole[] = {0x00, 0x21, 0x45, 0x00};
    wire = framed(ip, sizeof ip, false);
    CHECK_EQ(write(l.raw, wire.data, wire.length), wire.length);
    CHECK(read_frame(l.ppp) == of(ip_whole, sizeof ip_whole));

    // Frames that are dropped: a bad check, too short, aborted by an escape before the flag.
    bytes bad = framed(lcp, sizeof lcp, true, false);
    CHECK_EQ(write(l.raw, bad.data, bad.length), bad.length);
    const u8 two[] = {0x00, 0x21};
    bytes short_one = framed(two, 0, false);
    CHECK_EQ(write(l.raw, short_one.data, short_one.length), short_one.length);
    bytes aborted = framed(lcp, sizeof lcp);
    aborted.data[aborted.length - 1] = 0x7D;
    aborted.add(0x7E);
    CHECK_EQ(write(l.raw, aborted.data, aborted.length), aborted.length);
    CHECK_EQ(read(l.ppp, wire.data, sizeof wire.data), -1);
    CHECK_EQ(errno, EAGAIN);

    // A frame longer than the reader's buffer is lost.
    wire = framed(lcp, sizeof lcp);
    CHECK_EQ(write(l.raw, wire.data, wire.length), wire.length);
    CHECK_EQ(read(l.ppp, wire.data, sizeof lcp - 1), -1);
    CHECK_EQ(errno, EOVERFLOW);
    CHECK_EQ(read(l.ppp, wire.data, sizeof wire.data), -1);
    CHECK_EQ(errno, EAGAIN);

    // A write too short to hold a protocol number.
    CHECK_EQ(write(l.ppp, lcp, 1), -1);
    CHECK_EQ(errno, EINVAL);
    close_line(l);
}

// The maps and MRU follow the acks that echo our last request; options of length 0 or too short for their
// value end or skip the walk.
void lcp_acks_are_watched()
{
    line l = open_line(2);
    set_nonblocking(l.ppp);
    u8 request[] = {0xC0, 0x21, 0x01, 0x05, 0x00, 0x0E, 0x01, 0x04,
                    0x01, 0x28, 0x02, 0x03, 0x00, 0x05, 0x00, 0x00};
    CHECK_EQ(write(l.ppp, request, sizeof request), int(sizeof request));
    drain(l.raw);

    auto ack_with = [&](u8 identifier) {
        u8 ack[sizeof request];
        memcpy(ack, request, sizeof ack);
        ack[2] = 0x02;
        ack[3] = identifier;
        bytes wire = framed(ack, sizeof ack);
        CHECK_EQ(write(l.raw, wire.data, wire.length), wire.length);
        CHECK_EQ(read_frame(l.ppp).length, int(sizeof ack));
    };
    int mru = 0;
    ack_with(6); // not ours
    CHECK_EQ(ioctl(l.ppp, PPP_IOC_GET_MRU, long(&mru)), 0);
    CHECK_EQ(mru, 1500);
    CHECK_EQ(write(l.ppp, request, sizeof request), int(sizeof request));
    drain(l.raw);
    ack_with(5);
    CHECK_EQ(ioctl(l.ppp, PPP_IOC_GET_MRU, long(&mru)), 0);
    CHECK_EQ(mru, 296);
    int map = 0;
    CHECK_EQ(ioctl(l.ppp, PPP_IOC_GET_RACCM, long(&map)), 0);
    CHECK_EQ(u32(map), 0xFFFFFFFFu);
    close_line(l);
}

// Both ends speak PPP, and a user without privilege moves frames and asks what it may.
void both_ends_unprivileged()
{
    line l = open_line(3, true);
    pid_t child = fork();
    if (child == 0) {
        CHECK_EQ(setuid(unprivileged_user), 0);
        const u8 frame[] = {0x80, 0x21, 0x01, 0x01, 0x00, 0x04};
        for (int i = 0; i < 3; i++)
            CHECK_EQ(write(l.ppp, frame, sizeof frame), int(sizeof frame));
        for (int i = 0; i < 3; i++)
            CHECK(read_frame(l.raw) == of(frame, sizeof frame));
        int value = 0;
        CHECK_EQ(ioctl(l.ppp, PPP_IOC_GET_UNIT, long(&value)), 0);
        CHECK_EQ(value, -ENXIO);
        CHECK_EQ(ioctl(l.ppp, FIONREAD, long(&value)), 0);
        CHECK_EQ(value, 0);
        termios settings;
        CHECK_EQ(ioctl(l.ppp, TCGETS, long(&settings)), 0);
        const unsigned privileged[] = {PPP_IOC_SET_MRU, PPP_IOC_GET_FLAGS, PPP_IOC_SET_XACCM,
                                       PPP_IOC_ATTACH_UNIT};
        for (unsigned request : privileged) {
            CHECK_EQ(ioctl(l.ppp, request, long(&value)), -1);
            CHECK_EQ(errno, EPERM);
        }
        _exit(0);
    }
    int status = -1;
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close_line(l);
}

// A reader asleep on the line when its discipline changes wakes with an error, and nothing is freed
// under it.
void discipline_change_under_a_reader()
{
    line l = open_line(4);
    pid_t child = fork();
    if (child == 0) {
        u8 buffer[64];
        int n = read(l.ppp, buffer, sizeof buffer);
        _exit(failed_with(n, ENXIO) ? 0 : 1);
    }
    sleep_ms(200);
    int standard = N_TTY;
    CHECK_EQ(ioctl(l.ppp, TIOCSETD, long(&standard)), 0);
    int status = -1;
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close_line(l);
}

// A good frame mutated on the line: a bit flipped, a byte dropped, doubled or made a flag or an escape,
// or the frame cut short. Whatever comes through is delivered whole, or not at all.
void mutated_frames(int raw, int ppp, u32& seed)
{
    u8 ipcp[48];
    for (int i = 0; i < int(sizeof ipcp); i++)
        ipcp[i] = u8(i * 37);
    ipcp[0] = 0x80;
    ipcp[1] = 0x21;
    int delivered = 0;
    for (int round = 0; round < 300; round++) {
        bytes wire = framed(ipcp, sizeof ipcp);
        seed = seed * 1103515245 + 12345;
        int at = 1 + int(seed >> 8) % (wire.length - 2);
        switch (round % 6) {
        case 0:
            wire.data[at] ^= u8(1 << (seed >> 4 & 7));
            break;
        case 1:
            memmove(wire.data + at, wire.data + at + 1, wire.length - at - 1);
            wire.length--;
            break;
        case 2:
            memmove(wire.data + at + 1, wire.data + at, wire.length - at);
            wire.length++;
            break;
        case 3:
            wire.data[at] = 0x7E;
            break;
        case 4:
            wire.data[at] = 0x7D;
            break;
        default:
            wire.length = at;
            break;
        }
        CHECK_EQ(write(raw, wire.data, wire.length), wire.length);
        for (bytes got; (got = read_frame(ppp)).length > 0; delivered++)
            CHECK_LE(got.length, int(sizeof ipcp));
    }
    NOTE("mutated frames delivered", delivered);
}

// Noise on the line never harms the deframer: the next good frame still comes through.
void noise_then_a_good_frame()
{
    line l = open_line(5);
    set_nonblocking(l.ppp);
    u32 seed = 12345;
    u8 noise[512];
    for (int round = 0; round < 40; round++) {
        for (u8& c : noise) {
            seed = seed * 1103515245 + 12345;
            u8 pick = u8(seed >> 16);
            c = pick % 5 == 0 ? 0x7E : pick % 7 == 0 ? 0x7D : pick;
        }
        CHECK_EQ(write(l.raw, noise, sizeof noise), int(sizeof noise));
        u8 sink[4096];
        while (read(l.ppp, sink, sizeof sink) > 0) {
        }
    }
    mutated_frames(l.raw, l.ppp, seed);
    const u8 lcp[] = {0xC0, 0x21, 0x09, 0x02, 0x00, 0x04};
    bytes wire = framed(lcp, sizeof lcp);
    CHECK_EQ(write(l.raw, wire.data, wire.length), wire.length);
    CHECK(read_frame(l.ppp) == of(lcp, sizeof lcp));
    close_line(l);
}

} // namespace

int main(int, char**, char**)
{
    framing_on_the_wire();
    frames_from_the_line();
    lcp_acks_are_watched();
    both_ends_unprivileged();
    discipline_change_under_a_reader();
    noise_then_a_good_frame();
    checks_done(0);
    for (;;)
        pause();
}
