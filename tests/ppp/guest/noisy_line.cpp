// Runs as init: a TCP stream leaves one PPP unit with its headers compressed, crosses a line that flips and
// drops bytes, and reaches another unit. The receiver counts the damage, tosses what it cannot trust and
// takes the stream up again at the next whole header.
#include <kavro/abi/fcntl.h>
#include <kavro/abi/if.h>
#include <kavro/abi/ppp.h>
#include <kavro/abi/socket.h>
#include <kavro/abi/termios.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/guest_calls.h>
#include <support/seeded.h>

#include "ppp_guest.h"

namespace {

using ppp_guest::make_raw;

struct end {
    int master = -1;
    int line = -1;
    int unit = -1;
    int number = -1;
};

end unit_behind(int index, int slots)
{
    char master[] = "/dev/ptyp0", slave[] = "/dev/ttyp0";
    master[9] = slave[9] = char('0' + index);
    end e;
    e.master = open(master, O_RDWR | O_NONBLOCK);
    CHECK_GE(e.master, 0);
    make_raw(e.master);
    e.line = open(slave, O_RDWR | O_NOCTTY);
    CHECK_GE(e.line, 0);
    make_raw(e.line);
    int discipline = N_PPP;
    CHECK_EQ(ioctl(e.line, TIOCSETD, long(&discipline)), 0);
    e.unit = open("/dev/ppp", O_RDWR);
    CHECK_EQ(ioctl(e.unit, PPP_IOC_NEW_UNIT, long(&e.number)), 0);
    CHECK_EQ(ioctl(e.line, PPP_IOC_ATTACH_UNIT, long(&e.number)), 0);
    CHECK_EQ(ioctl(e.unit, PPP_IOC_SET_VJ_SLOTS, long(&slots)), 0);
    return e;
}

void put16(u8* at, u16 value)
{
    at[0] = u8(value >> 8);
    at[1] = u8(value);
}

void put32(u8* at, u32 value)
{
    put16(at, u16(value >> 16));
    put16(at + 2, u16(value));
}

// One segment of the stream, protocol number first.
int segment(u8* frame, u32 seq, u16 ident, int data)
{
    put16(frame, PPP_IP);
    u8* ip = frame + 2;
    memset(ip, 0, 40);
    ip[0] = 0x45;
    put16(ip + 2, u16(40 + data));
    put16(ip + 4, ident);
    ip[8] = 64;
    ip[9] = 6;
    put32(ip + 12, 0x0A00020F);
    put32(ip + 16, 0x0A000202);
    u32 sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += ip[i] << 8 | ip[i + 1];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    put16(ip + 10, u16(~sum));
    u8* tcp = ip + 20;
    put16(tcp, 1025);
    put16(tcp + 2, 80);
    put32(tcp + 4, seq);
    put32(tcp + 8, 777);
    tcp[12] = 5 << 4;
    tcp[13] = 0x10;
    put16(tcp + 14, 8192);
    for (int i = 0; i < data; i++)
        tcp[20 + i] = u8(seq + i);
    return 2 + 40 + data;
}

// Moves what one end has sent to the other, flipping and dropping a byte now and then.
struct relay {
    seeded::congruential sequence{99};
    int flipped = 0;
    int dropped = 0;

    u32 next() { return sequence.high(16); }

    void pass(int from, int to)
    {
        u8 buffer[2048];
        for (;;) {
            int n = read(from, buffer, sizeof buffer);
            if (n <= 0)
                return;
            int kept = 0;
            for (int i = 0; i < n; i++) {
                u32 chance = next() % 20000;
                if (chance == 0) {
                    dropped++;
                    continue;
                }
                buffer[kept++] = chance == 1 ? (flipped++, u8(buffer[i] ^ 0x10)) : buffer[i];
            }
            CHECK_EQ(write(to, buffer, kept), kept);
        }
    }
};

ppp_link_stats stats_of(int sock, int unit)
{
    char name[IFNAMSIZ];
    snprintf(name, sizeof name, "ppp%d", unit);
    return ppp_guest::stats_of(sock, name);
}

} // namespace

int main(int, char**, char**)
{
    end a = unit_behind(0, 15);
    end b = unit_behind(1, 15);
    int flags = SC_COMP_TCP;
    CHECK_EQ(ioctl(a.unit, PPP_IOC_SET_FLAGS, long(&flags)), 0);
    int sock = int(kernel_call(call_number::socket, AF_PACKET, SOCK_PACKET, 0));
    CHECK_GE(sock, 0);

    relay noise;
    u8 frame[600];
    u32 seq = 1000, last_seq = 0;
    int last_data = 0;
    u16 ident = 1;
    for (int n = 0; n < 600; n++) {
        // Now and then the sender repeats its last segment, as TCP does after a loss: that header goes
        // whole.
        bool retransmit = n % 25 == 24;
        int data = retransmit ? last_data : 100 + n % 300;
        u32 at = retransmit ? last_seq : seq;
        int length = segment(frame, at, ident++, data);
        CHECK_EQ(write(a.unit, frame, length), length);
        if (!retransmit) {
            last_seq = seq;
            last_data = data;
            seq += data;
        }
        sleep_ms(10);
        noise.pass(a.master, b.master);
    }
    sleep_ms(300);
    noise.pass(a.master, b.master);
    sleep_ms(300);

    ppp_link_stats sent = stats_of(sock, a.number);
    ppp_link_stats got = stats_of(sock, b.number);
    NOTE("received", long(got.rx_packets));
    NOTE("errors", long(got.rx_errors));
    NOTE("vj compressed", long(got.vj_in_compressed));
    NOTE("vj uncompressed", long(got.vj_in_uncompressed));
    NOTE("vj tossed", long(got.vj_in_tossed));
    NOTE("vj errors", long(got.vj_in_errors));
    NOTE("flipped", long(noise.flipped));
    NOTE("dropped", long(noise.dropped));
    NOTE("sent uncompressed", long(sent.vj_out_packets - sent.vj_out_compressed));
    CHECK_EQ(sent.tx_packets, 600u);
    CHECK_GT(sent.vj_out_compressed, 500u);
    CHECK_GT(noise.flipped + noise.dropped, 10);
    // Damaged frames fail their check; the compressed ones after a loss are tossed until a whole header.
    CHECK_GT(got.rx_errors, 0u);
    CHECK_GT(got.vj_in_tossed, 0u);
    CHECK_GT(got.vj_in_uncompressed, 10u);
    CHECK_GT(got.rx_packets, 300u);
    CHECK_LE(got.rx_packets + got.rx_errors, 600u + u32(noise.flipped + noise.dropped));
    checks_done(0);
    for (;;)
        pause();
}
