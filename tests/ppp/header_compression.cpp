// The header compressor and the frame check, run on the host under its sanitizers.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;

namespace host {
void* vj_new(int receive_slots, int transmit_slots);
void vj_delete(void* state);
// When `compressed` comes back false, the result is not in `output` and the caller must send
// `packet` itself. When it is true, the returned length counts bytes in `output`, and the top bit
// of the first one tells a compressed header from an uncompressed one.
size_t vj_compress(void* state, const u8* packet, size_t length, u8* output, bool omit, bool& compressed);
// The header is rebuilt in place and can grow, so the buffer needs vj_growth() spare bytes past
// `length`. A result of 0 means that the frame was dropped.
size_t vj_uncompress(void* state, u8* buffer, size_t length);
size_t vj_remember(void* state, u8* buffer, size_t length);
void vj_toss(void* state);
void vj_counters(void* state, u32 counters[13]);
u16 fcs(u16 start, const u8* bytes, size_t count);
u16 fcs_entry(unsigned index);
size_t vj_growth();
} // namespace host

namespace {

using bytes = std::vector<u8>;

// Indexes into the array that vj_counters fills, so the order here must match the order there. The
// last entry is the toss flag, not a count.
enum counter {
    out_not_tcp,
    out_tcp_as_is,
    out_uncompressed,
    out_compressed,
    out_searches,
    out_misses,
    in_uncompressed,
    in_compressed,
    in_errors,
    in_tossed,
    in_runts,
    in_bad_checksum,
    tossing
};

constexpr u8 FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10, URG = 0x20;

// The fields that a test varies from one segment to the next. Both option lists must be a multiple
// of four bytes long, because the headers give their lengths in 32-bit words.
struct segment {
    u32 source = 0x0A000202, dest = 0x0A00020F;
    u16 sport = 1025, dport = 80;
    u32 seq = 1000, ack = 5000;
    u16 window = 8192, ident = 1, urgent = 0;
    u8 flags = ACK, ttl = 64;
    bytes ip_options, tcp_options;
    size_t data = 0;
};

void put16(bytes& b, size_t at, u16 v)
{
    b[at] = v >> 8;
    b[at + 1] = v;
}

void put32(bytes& b, size_t at, u32 v)
{
    put16(b, at, v >> 16);
    put16(b, at + 2, v);
}

// Lays the segment out in network byte order. The vector starts zeroed, so the fields not written
// here, such as the type of service, are 0.
bytes packet_of(const segment& s)
{
    size_t ip_length = 20 + s.ip_options.size(), tcp_length = 20 + s.tcp_options.size();
    bytes p(ip_length + tcp_length + s.data);
    // Version 4 and the header length in words: 20 bytes give 0x45, 28 bytes with options give
    // 0x47.
    p[0] = 0x40 | ip_length / 4;
    put16(p, 2, p.size());
    put16(p, 4, s.ident);
    put16(p, 6, 0x4000);
    p[8] = s.ttl;
    p[9] = 6;
    put32(p, 12, s.source);
    put32(p, 16, s.dest);
    std::copy(s.ip_options.begin(), s.ip_options.end(), p.begin() + 20);
    // The IP checksum is summed while its own field is still zero and after the rest of the header
    // is filled in. The carries are folded back into 16 bits before the complement is stored.
    u32 sum = 0;
    for (size_t i = 0; i < ip_length; i += 2)
        sum += p[i] << 8 | p[i + 1];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    put16(p, 10, ~sum);
    size_t t = ip_length;
    put16(p, t, s.sport);
    put16(p, t + 2, s.dport);
    put32(p, t + 4, s.seq);
    put32(p, t + 8, s.ack);
    p[t + 12] = tcp_length / 4 << 4;
    p[t + 13] = s.flags;
    put16(p, t + 14, s.window);
    // Not a checksum of the segment, just a value that moves with the sequence number: 1000
    // (0x03E8) gives 0xBD07. The link has to carry it across unchanged, since the tests compare
    // whole packets.
    put16(p, t + 16, 0xBEEF ^ s.seq);
    put16(p, t + 18, s.urgent);
    std::copy(s.tcp_options.begin(), s.tcp_options.end(), p.begin() + t + 20);
    // Payload bytes follow from their sequence numbers, so data put at the wrong offset shows up
    // as a difference.
    for (size_t i = 0; i < s.data; i++)
        p[ip_length + tcp_length + i] = u8(s.seq + i);
    return p;
}

enum class kind { plain, compressed, uncompressed };

struct sent {
    kind type;
    bytes frame;
};

// One direction of a link: a compressor on the sender, a decompressor on the receiver.
class link {
public:
    // Both ends get the same number of slots, so a slot number chosen by the sender is in range at
    // the receiver. Tests may replace `tx` or `rx`; the destructor frees whichever states they
    // hold at the end.
    link(int slots = 16, bool omit = true)
        : tx(host::vj_new(slots, slots)), rx(host::vj_new(slots, slots)), omit(omit)
    {}
    ~link()
    {
        host::vj_delete(tx);
        host::vj_delete(rx);
    }

    sent send(const bytes& packet)
    {
        bytes out(packet.size());
        bool compressed;
        size_t length = host::vj_compress(tx, packet.data(), packet.size(), out.data(), omit, compressed);
        if (!compressed)
            return {kind::plain, packet};
        out.resize(length);
        // The top bit marks a compressed header and is cleared, because the receiver learns the
        // type from `sent`. An IPv4 packet starts with 0x4_, which leaves that bit clear, so an
        // uncompressed frame falls through and gets its original first byte back.
        if (out[0] & 0x80) {
            out[0] &= ~0x80;
            return {kind::compressed, out};
        }
        out[0] = packet[0];
        return {kind::uncompressed, out};
    }

    // What the receiver rebuilds, or nothing when it drops the frame.
    bytes receive(const sent& frame)
    {
        bytes buffer = frame.frame;
        size_t length = buffer.size();
        // Room for the rebuilt header. The length passed on is still that of the frame itself,
        // taken before the resize.
        buffer.resize(length + host::vj_growth());
        switch (frame.type) {
        case kind::plain:
            // Plain packets bypass the decompressor and leave its slots, counters and toss flag
            // alone.
            return frame.frame;
        case kind::compressed:
            length = host::vj_uncompress(rx, buffer.data(), length);
            break;
        case kind::uncompressed:
            length = host::vj_remember(rx, buffer.data(), length);
            break;
        }
        buffer.resize(length);
        return buffer;
    }

    u32 tx_count(counter c) { return count(tx, c); }
    u32 rx_count(counter c) { return count(rx, c); }

    void* tx;
    void* rx;
    bool omit;

private:
    static u32 count(void* state, counter c)
    {
        u32 all[13];
        host::vj_counters(state, all);
        return all[c];
    }
};

TEST(FrameCheck, TableAndKnownValues)
{
    for (unsigned i = 0; i < 256; i++) {
        unsigned v = i;
        // Works out the table entry one bit at a time, low bit first: index 1 goes through 0x8408,
        // 0x4204, 0x2102, 0x1081, 0x8C48, 0x4624 and 0x2312 to 0x1189.
        for (int bit = 0; bit < 8; bit++)
            v = v & 1 ? v >> 1 ^ 0x8408 : v >> 1;
        ASSERT_EQ(host::fcs_entry(i), v) << i;
    }
    const u8 digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    u16 fcs = host::fcs(0xFFFF, digits, sizeof digits);
    EXPECT_EQ(u16(~fcs), 0x906E);
    u8 framed[11];
    std::copy(digits, digits + 9, framed);
    // The complemented check goes out low byte first, here 0x6E then 0x90. Running the check over
    // data and check together then leaves the constant 0xF0B8 for a good frame, whatever the data.
    framed[9] = u8(~fcs);
    framed[10] = u8(~fcs >> 8);
    EXPECT_EQ(host::fcs(0xFFFF, framed, sizeof framed), 0xF0B8);
}

// A bulk transfer one way with acknowledgements coming back, pushes, urgent data, window changes, option
// changes and more connections than slots: every packet comes out exactly as it went in.
TEST(HeaderCompression, StreamsSurviveTheRoundTrip)
{
    for (bool omit : {true, false}) {
        link l(4, omit);
        std::mt19937 random(7); // NOLINT(bugprone-random-generator-seed): the same traffic every run
        std::vector<segment> connections(6);
        for (size_t i = 0; i < connections.size(); i++) {
            connections[i].sport = 2000 + i;
            // Connection 0 starts 4096 below the top of the sequence space, so its numbers wrap
            // early in the run. Connection 1 has already wrapped, to 73681.
            connections[i].seq = 0xFFFFF000u + i * 77777;
        }
        int compressed = 0;
        for (int n = 0; n < 3000; n++) {
            // Two connections fit in the four slots during the first half. After that six compete
            // for them, so slots are taken over and connections have to be sent whole again.
            segment& s = connections[random() % (n < 1500 ? 2 : connections.size())];
            bytes packet = packet_of(s);
            sent frame = l.send(packet);
            compressed += frame.type == kind::compressed;
            bytes got = l.receive(frame);
            size_t differ = 0;
            while (differ < got.size() && differ < packet.size() && got[differ] == packet[differ])
                differ++;
            ASSERT_EQ(got, packet) << "packet " << n << " differs at " << differ << " type "
                                   << int(frame.type) << " got " << int(got[differ]) << " want "
                                   << int(packet[differ]) << " mask " << int(frame.frame[0]);
            // Without omission, a compressed frame must name its connection, which the 0x40 bit of
            // the mask announces.
            if (frame.type == kind::compressed && !omit)
                ASSERT_TRUE(frame.frame[0] & 0x40);
            // What the next segment of this connection changes.
            s.seq += s.data;
            switch (random() % 8) {
            case 0:
                s.ack += random() % 3000;
                break;
            case 1:
                // A step from -2 to 2, taken modulo 65536. Steps down matter because the delta is
                // then a large 16-bit number.
                s.window += random() % 5 - 2;
                break;
            case 2:
                s.flags = ACK | PSH;
                break;
            case 3:
                s.flags = ACK | URG;
                s.urgent = random();
                break;
            case 4:
                s.flags = ACK;
                s.urgent = 0;
                break;
            case 5:
                // Twelve bytes, two of padding and a ten-byte timestamp option, take the TCP
                // header from 20 to 32 bytes or back.
                s.tcp_options = random() % 2 ? bytes{1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2} : bytes{};
                break;
            case 6:
                s.ident += random() % 4;
                break;
            default:
                break;
            }
            // Added to the extra 0 to 3 of case 5's neighbour above, the identification moves by 1
            // to 4, so both the implied step of one and the explicit delta are exercised.
            s.ident++;
            s.data = random() % 3 ? random() % 600 : 0;
        }
        EXPECT_GT(compressed, 1500);
        EXPECT_EQ(l.rx_count(in_errors), 0u);
    }
}

struct encoding_case {
    const char* what;
    size_t first_data;
    void (*change)(segment& next); // the second segment, from a copy of the first
    bytes mask_and_connection;
    bytes deltas; // after the checksum
};

TEST(HeaderCompression, ChangesAreEncodedCompactly)
{
    // Each mask has 0x40 set because the connection byte is present. The low four bits 0x0F stand
    // for "sequence up by the last data length" and 0x0B for "sequence and acknowledgement both up
    // by it", so neither needs a delta. An identification step other than one adds 0x20 and its
    // delta. A delta of 1 to 255 takes one byte; zero or a larger one takes a 0 byte and then two
    // bytes. A window down by 300 is 65536 - 300 = 0xFED4, hence 0, 0xFE, 0xD4.
    const encoding_case cases[] = {
        {"bare acknowledgement", 0, [](segment& s) { s.ack += 100, s.ident++; }, {0x44, 0}, {100}},
        {"the next data", 100, [](segment& s) { s.seq += 100, s.ident++; }, {0x4F, 0}, {}},
        {"data and the same acknowledged",
         100,
         [](segment& s) { s.seq += 100, s.ack += 100, s.ident++; },
         {0x4B, 0},
         {}},
        {"identification unchanged", 100, [](segment& s) { s.seq += 100; }, {0x6F, 0}, {0, 0, 0}},
        {"identification up by two", 100, [](segment& s) { s.seq += 100, s.ident += 2; }, {0x6F, 0}, {2}},
        {"window down by 300",
         100,
         [](segment& s) { s.seq += 100, s.ident++, s.window -= 300; },
         {0x4A, 0},
         {0, 0xFE, 0xD4, 100}},
        {"urgent data",
         100,
         [](segment& s) { s.seq += 100, s.ident++, s.flags = ACK | URG | PSH, s.urgent = 5; },
         {0x59, 0},
         {5, 100}},
    };
    for (const auto& c : cases) {
        link l(16, false);
        segment s;
        s.data = c.first_data;
        bytes first = packet_of(s);
        ASSERT_EQ(l.send(first).type, kind::uncompressed) << c.what;
        c.change(s);
        s.data = 100;
        bytes second_packet = packet_of(s);
        sent second = l.send(second_packet);
        ASSERT_EQ(second.type, kind::compressed) << c.what;
        bytes& f = second.frame;
        EXPECT_EQ(bytes(f.begin(), f.begin() + 2), c.mask_and_connection) << c.what;
        // Bytes 2 and 3 are the TCP checksum, and the last 100 are the payload, so what lies
        // between is the deltas.
        EXPECT_EQ(bytes(f.begin() + 4, f.end() - 100), c.deltas) << c.what;
        // The receiver has had no frame so far, so this passes only if stepping back to the first
        // segment makes the sender send it whole.
        ASSERT_EQ(l.receive(l.send(first)), first) << c.what;
    }
}

TEST(HeaderCompression, WhatIsSentAsPlainIp)
{
    for (u8 flags : {u8(SYN | ACK), u8(FIN | ACK), u8(RST | ACK), u8(PSH)}) {
        link l;
        segment s;
        s.flags = flags;
        EXPECT_EQ(l.send(packet_of(s)).type, kind::plain);
        EXPECT_EQ(l.tx_count(out_tcp_as_is), 1u);
    }
    link l;
    bytes udp = packet_of(segment{});
    // Protocol 17 is UDP; this packet is counted apart from the TCP ones below.
    udp[9] = 17;
    EXPECT_EQ(l.send(udp).type, kind::plain);
    EXPECT_EQ(l.tx_count(out_not_tcp), 1u);

    // A TCP header that is not all there, or whose data offset is below five words.
    bytes cut = packet_of(segment{});
    cut.resize(30);
    EXPECT_EQ(l.send(cut).type, kind::plain);
    bytes short_offset = packet_of(segment{});
    short_offset[20 + 12] = 4 << 4;
    EXPECT_EQ(l.send(short_offset).type, kind::plain);
    bytes no_ip_header = packet_of(segment{});
    // A header length of four words, 16 bytes, is below the 20 that an IP header needs.
    no_ip_header[0] = 0x44;
    EXPECT_EQ(l.send(no_ip_header).type, kind::plain);
    EXPECT_EQ(l.tx_count(out_tcp_as_is), 3u);
}

TEST(HeaderCompression, SlotsAreReusedOldestFirstAndNamedWhenNeeded)
{
    link l(16);
    std::vector<segment> c(17);
    for (size_t i = 0; i < c.size(); i++)
        c[i].sport = 3000 + i;
    // An uncompressed frame carries its slot number in byte 9, where the packet had the protocol
    // number.
    for (size_t i = 0; i < 16; i++)
        EXPECT_EQ(l.send(packet_of(c[i])).frame[9], i);
    // The seventeenth takes the slot of the first, which is the least recently used.
    sent seventeenth = l.send(packet_of(c[16]));
    EXPECT_EQ(seventeenth.type, kind::uncompressed);
    EXPECT_EQ(seventeenth.frame[9], 0);
    EXPECT_EQ(l.tx_count(out_misses), 17u);

    // With omission allowed, only a change of connection names it.
    link omit;
    segment s;
    s.data = 10;
    omit.send(packet_of(s));
    for (int i = 0; i < 2; i++) {
        s.seq += 10;
        s.ident++;
        sent frame = omit.send(packet_of(s));
        ASSERT_EQ(frame.type, kind::compressed);
        EXPECT_FALSE(frame.frame[0] & 0x40);
    }
}

TEST(HeaderCompression, ReceiveErrorsTossUntilAConnectionIsNamed)
{
    link l(16);
    segment s;
    s.data = 10;
    bytes first = packet_of(s);
    ASSERT_EQ(l.receive(l.send(first)), first);

    // Connection 20 does not exist.
    EXPECT_TRUE(l.receive({kind::compressed, {0x40 | 0x0F, 20, 0, 0}}).empty());
    EXPECT_EQ(l.rx_count(in_errors), 1u);
    EXPECT_EQ(l.rx_count(tossing), 1u);
    // The mask names no connection, so the frame relies on the last one named. After the error
    // that can't be relied on, and the frame is counted as tossed, not as another error.
    EXPECT_TRUE(l.receive({kind::compressed, {0x0F, 0, 0, 1, 2}}).empty());
    EXPECT_EQ(l.rx_count(in_tossed), 1u);

    // Too short: counted, but no toss.
    host::vj_delete(l.rx);
    // A new receiver starts with clear counters and no toss flag. It remembers no connection, so
    // the repeated segment must reach it whole.
    l.rx = host::vj_new(16, 16);
    ASSERT_EQ(l.receive(l.send(first)), first);
    EXPECT_TRUE(l.receive({kind::compressed, {0x0F, 0}}).empty());
    EXPECT_EQ(l.rx_count(in_compressed), 1u);
    EXPECT_EQ(l.rx_count(in_errors), 1u);
    EXPECT_EQ(l.rx_count(tossing), 0u);

    // A wrong IP header checksum.
    sent again = l.send(first);
    again.frame[9] = 0;
    // Changes the identification without updating the header checksum.
    again.frame[4] ^= 1;
    EXPECT_TRUE(l.receive({kind::uncompressed, again.frame}).empty());
    EXPECT_EQ(l.rx_count(in_bad_checksum), 1u);
    EXPECT_EQ(l.rx_count(tossing), 1u);
}

TEST(HeaderCompression, MalformedInputIsDroppedSafely)
{
    link l(16);
    // A slot that was never filled.
    EXPECT_TRUE(l.receive({kind::compressed, {0x40 | 0x0F, 3, 0, 0, 9, 9}}).empty());
    EXPECT_EQ(l.rx_count(in_errors), 1u);
    EXPECT_EQ(l.rx_count(tossing), 1u);

    // Uncompressed packets whose headers run past their end or whose data offset is too small.
    segment s;
    // The headers are now 28 and 32 bytes long, 60 in all, with no data.
    s.ip_options = bytes(8, 1);
    s.tcp_options = bytes(12, 1);
    bytes whole = packet_of(s);
    whole[9] = 0;
    // In turn: short of a bare IP header, one byte short of the IP options, the TCP data offset at
    // byte 40 just out of reach, one byte short of a bare TCP header, and one byte short of the
    // TCP options.
    for (size_t length : {19u, 27u, 40u, 47u, 59u}) {
        bytes cut(whole.begin(), whole.begin() + length);
        EXPECT_TRUE(l.receive({kind::uncompressed, cut}).empty()) << length;
    }
    bytes bad_offset = whole;
    bad_offset[28 + 12] = 3 << 4;
    EXPECT_TRUE(l.receive({kind::uncompressed, bad_offset}).empty());
    // The five cuts and the bad data offset. None of them counts as an uncompressed packet
    // received.
    EXPECT_EQ(l.rx_count(in_runts), 6u);
    EXPECT_EQ(l.rx_count(in_uncompressed), 0u);
}

// Random damage to a stream's frames: the decompressor never reads or writes outside them (the sanitizers
// watch), and once a frame names its connection again the stream comes through intact.
TEST(HeaderCompression, MutatedFramesNeverHarmTheDecompressor)
{
    std::mt19937 random(11); // NOLINT(bugprone-random-generator-seed): the same traffic every run
    link l(8);
    segment s;
    for (int n = 0; n < 20000; n++) {
        s.data = random() % 200;
        bytes packet = packet_of(s);
        sent frame = l.send(packet);
        s.seq += s.data;
        s.ident++;
        if (random() % 4 == 0)
            s.ack += random() % 500;
        if (random() % 3 == 0 && frame.type != kind::plain) {
            // The cut can be 0, which leaves an empty frame, or the full size, which leaves the
            // length alone. The flip loop checks for an empty frame because it takes a remainder
            // by the size.
            size_t cut = random() % (frame.frame.size() + 1);
            frame.frame.resize(cut);
            for (int k = random() % 4; k > 0 && !frame.frame.empty(); k--)
                frame.frame[random() % frame.frame.size()] ^= 1 << random() % 8;
            // Half of the damaged frames also go to the wrong decoder, so compressed bytes are
            // parsed as IP headers and the reverse.
            if (random() % 2)
                frame.type = frame.type == kind::compressed ? kind::uncompressed : kind::compressed;
            l.receive(frame);
            // Damage can go unnoticed by the decompressor, so tossing is forced: frames that don't
            // name a connection are dropped until one does.
            host::vj_toss(l.rx);
            // The sender learns of the loss as a peer would, by a retransmission that carries everything.
            host::vj_delete(l.tx);
            // Empty slots make the sender send the next segment whole, with its slot number, which
            // resynchronises the receiver.
            l.tx = host::vj_new(8, 8);
        } else if (frame.type == kind::compressed && !(frame.frame[0] & 0x40)) {
            l.receive(frame); // may be tossed after damage
        } else {
            // Frames that carry a connection number must come out exact, even straight after a
            // damaged one.
            ASSERT_EQ(l.receive(frame), packet) << n;
        }
    }
}

} // namespace
