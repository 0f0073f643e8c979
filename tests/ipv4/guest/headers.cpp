// Crafted IPv4 headers fed to the receive path through a packet socket on "lo": each is received once,
// and each bad one is counted as such and dropped.
#include <ipv4/guest/snmp.h>
#include <kavro/abi/if.h>
#include <kavro/abi/in.h>
#include <kavro/abi/packet.h>
#include <net/guest/inet.h>

using namespace net;

namespace {

int lo_index;

u16 checksum(const u8* data, size_t length)
{
    u32 sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += data[i] | data[i + 1] << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return ~sum;
}

struct crafted {
    const char* what;
    size_t length; // of what is sent
    u8 version_ihl;
    u16 total_length;
    bool bad_sum;
    long header_errors; // how InHdrErrors grows
};

void feeds_crafted_headers()
{
    int fd = socket_(AF_PACKET, SOCK_DGRAM, be16(ETH_P_IP).raw());
    CHECK_GE(fd, 0);
    packet_link_addr to = {};
    to.protocol = ETH_P_IP;
    to.ifindex = lo_index;

    const crafted cases[] = {
        {"shorter than a header", 12, 0x45, 12, false, 1},
        {"four words of header", 40, 0x44, 40, false, 1},
        {"version 6", 40, 0x65, 40, false, 1},
        {"a bad checksum", 40, 0x45, 40, true, 1},
        {"a length beyond the data", 40, 0x45, 60, false, 1},
        {"a length below the header", 40, 0x46, 20, false, 1},
        {"a header longer than the data", 20, 0x46, 20, false, 1},
        {"trailing bytes beyond its length", 48, 0x45, 40, false, 0},
    };
    for (const crafted& c : cases) {
        u8 packet[64] = {};
        packet[0] = c.version_ihl;
        packet[2] = c.total_length >> 8;
        packet[3] = c.total_length & 0xff;
        packet[8] = 64;
        packet[9] = 47; // a protocol that nobody here speaks
        ip_address from = INADDR_LOOPBACK, dest = INADDR_LOOPBACK;
        memcpy(packet + 12, &from, 4);
        memcpy(packet + 16, &dest, 4);
        size_t header_length = (c.version_ihl & 15) * 4;
        u16 sum = checksum(packet, min<size_t>(header_length, c.length));
        if (c.bad_sum)
            sum ^= 0x0101;
        memcpy(packet + 10, &sum, 2);

        long errors = ipv4::snmp_counter("Ip:", "InHdrErrors");
        long received = ipv4::snmp_counter("Ip:", "InReceives");
        CHECK_EQ(sendto_(fd, packet, c.length, 0, &to, sizeof to), long(c.length));
        CHECK_EQ(ipv4::snmp_counter("Ip:", "InHdrErrors") - errors, c.header_errors);
        CHECK_EQ(ipv4::snmp_counter("Ip:", "InReceives") - received, 1);
    }
    CHECK_EQ(ipv4::snmp_counter("Ip:", "InUnknownProtos"), 0);
    CHECK_EQ(ipv4::snmp_counter("Ip:", "InAddrErrors"), 0);
    CHECK_EQ(ipv4::snmp_counter("Icmp:", "OutErrors"), 0);
    close(fd);
}

} // namespace

int main(int, char**, char**)
{
    lo_index = bring_loopback_up();
    feeds_crafted_headers();
    checks_done();
    return 0;
}
