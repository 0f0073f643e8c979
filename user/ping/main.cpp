// ping: sends ICMP echo requests to a host and reports the replies, the errors that come back instead, and
// the round trips.
//
//     ping [-c count] [-s size] [-t ttl] [-i seconds] [-W seconds] address
//
// It needs a raw socket, so only the administrator may run it. Each request carries the time it left,
// and the program's pid as its identifier, so that replies to another ping are not counted.
#include <kavro/abi/in.h>
#include <runtime/inet.h>
#include <runtime/runtime.h>

namespace {

// One session object holds the options, the raw socket, the counters and the receive buffer. main
// fills in the options, opens the socket and sets the identifier, then sends and listens once per
// request and ends with the summary. Listening hands each datagram to take_reply, which times an
// echo reply or passes an error message on to report_error. Both count only what carries this
// run's identifier, so it must be set before the first send. Replies are not matched by sequence
// number: the last wait ends once replies and errors together reach the number sent.
constexpr u8 echo_reply = 0;
constexpr u8 destination_unreachable = 3;
constexpr u8 echo_request = 8;
constexpr u8 time_exceeded = 11;
constexpr u8 parameter_problem = 12;

constexpr u8 fragmentation_needed = 4; // a code of destination_unreachable

// Where the fields lie in the ICMP header of an echo, and in an IP header.
enum icmp_field : size_t {
    icmp_type = 0,
    icmp_code = 1,
    icmp_checksum = 2,
    icmp_identifier = 4,
    icmp_sequence = 6
};
constexpr size_t icmp_header_length = 8;
constexpr size_t ip_time_to_live = 8;
constexpr size_t ip_protocol = 9;
constexpr size_t least_ip_header_length = 20;

// The low four bits of the first byte give the length in 32-bit words: 0x45 gives 5 * 4 = 20
// bytes, and the largest value, 15, gives 60.
size_t ip_header_length(const u8* header)
{
    return size_t(header[0] & 0xf) * 4;
}

constexpr size_t largest_payload = 65507 - icmp_header_length;

struct options {
    long count = 4;
    long size = 56;
    long ttl = 0; // the system's default
    long interval = 1;
    long wait = 2; // after the last request
    ip_address target = 0;
};

int usage()
{
    eprintf("usage: ping [-c count] [-s size] [-t ttl] [-i seconds] [-W seconds] address\n");
    return 2;
}

bool parse(int argc, char** argv, options& chosen)
{
    // Each row ties a flag to the field it sets and the range it must fall in, so another numeric
    // option needs only another row.
    struct numeric {
        const char* flag;
        long* value;
        long least, most;
    } numerics[] = {
        {"-c", &chosen.count, 1, 1000000}, {"-s", &chosen.size, 0, long(largest_payload)},
        {"-t", &chosen.ttl, 1, 255},       {"-i", &chosen.interval, 0, 3600},
        {"-W", &chosen.wait, 0, 3600},
    };
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        numeric* found = nullptr;
        for (numeric& each : numerics) {
            if (!strcmp(argv[i], each.flag))
                found = &each;
        }
        if (!found || i + 1 == argc)
            return false;
        long value;
        if (!parse_number(argv[++i], value) || value < found->least || value > found->most) {
            eprintf("ping: bad value for %s: %s\n", found->flag, argv[i]);
            return false;
        }
        *found->value = value;
    }
    if (i + 1 != argc)
        return false;
    if (!parse_ip_address(argv[i], chosen.target)) {
        eprintf("ping: not an address: %s\n", argv[i]);
        return false;
    }
    return true;
}

long long microseconds_now()
{
    timeval now;
    gettimeofday(&now, nullptr);
    // The cast comes before the multiplication so that the product is worked out in 64 bits; a
    // present-day count of seconds times 1000000 does not fit in 32.
    return (long long)now.tv_sec * 1000000 + now.tv_usec;
}

u16 read16(const u8* bytes)
{
    return u16(bytes[0] << 8 | bytes[1]);
}

void write16(u8* bytes, u16 value)
{
    bytes[0] = u8(value >> 8);
    bytes[1] = u8(value);
}

struct session {
    options chosen;
    int fd = -1;
    u16 identifier = 0;
    long sent = 0;
    long received = 0;
    long errors = 0;
    long long fastest = 0, slowest = 0, total = 0;
    u8 packet[65536] = {};

    bool send(u16 sequence)
    {
        size_t length = icmp_header_length + size_t(chosen.size);
        static u8 request[icmp_header_length + largest_payload];
        // The buffer is static and still holds the previous request. The checksum field must be
        // zero while the sum is taken, and this clears it with the rest of the header.
        memset(request, 0, icmp_header_length);
        request[icmp_type] = echo_request;
        write16(request + icmp_identifier, identifier);
        write16(request + icmp_sequence, sequence);
        long long stamp = microseconds_now();
        // The time it left, then bytes that count up, so that a reply can be compared.
        for (size_t i = icmp_header_length; i < length; i++)
            request[i] = u8(i);
        // A payload under eight bytes has no room for the time, so its replies are counted but not
        // timed. With the default 56 the time takes bytes 8 to 15 of the message and the counting
        // bytes keep 16 to 63.
        if (size_t(chosen.size) >= sizeof stamp)
            memcpy(request + icmp_header_length, &stamp, sizeof stamp);
        write16(request + icmp_checksum, internet_checksum(request, length));
        sockaddr_in there = {.sin_addr = chosen.target};
        // Counted before the call, so a request that could not be sent shows as lost in the
        // summary.
        sent++;
        if (sendto(fd, request, length, 0, &there, sizeof there) < 0) {
            eprintf("ping: sendto: %s\n", strerror(errno));
            return false;
        }
        return true;
    }

    // An ICMP error quotes the datagram that caused it. It counts only if the quote is an echo
    // request with our identifier. The sender may be a router on the way rather than the target,
    // so its own address is printed.
    void report_error(const u8* icmp, size_t length, ip_address from)
    {
        // The quoted header and the first eight bytes of our request.
        if (length < icmp_header_length + least_ip_header_length + icmp_header_length)
            return;
        const u8* quoted = icmp + icmp_header_length;
        // The quoted header may carry options, so the length is tested again with its real size: a
        // 24-byte header needs 8 + 24 + 8 = 40 bytes, where the first test asked for 36.
        size_t quoted_header = ip_header_length(quoted);
        if (quoted[ip_protocol] != IPPROTO_ICMP ||
            length < icmp_header_length + quoted_header + icmp_header_length)
            return;
        const u8* original = quoted + quoted_header;
        if (original[icmp_type] != echo_request || read16(original + icmp_identifier) != identifier)
            return;
        const char* what = "Parameter problem";
        if (icmp[icmp_type] == destination_unreachable)
            what =
                icmp[icmp_code] == fragmentation_needed ? "Fragmentation needed" : "Destination unreachable";
        else if (icmp[icmp_type] == time_exceeded)
            what = "Time to live exceeded";
        char text[ip_address_text_size];
        printf("From %s icmp_seq=%u %s\n", format_ip_address(from, text), read16(original + icmp_sequence),
               what);
        errors++;
    }

    void take_reply(size_t length, ip_address from)
    {
        // A raw socket delivers the IP header in front of the ICMP message, and the length covers
        // both.
        size_t header = ip_header_length(packet);
        if (length < header + icmp_header_length)
            return;
        const u8* icmp = packet + header;
        size_t icmp_length = length - header;
        u8 type = icmp[icmp_type];
        if (type != echo_reply) {
            if (type == destination_unreachable || type == time_exceeded || type == parameter_problem)
                report_error(icmp, icmp_length, from);
            return;
        }
        if (read16(icmp + icmp_identifier) != identifier)
            return;
        char text[ip_address_text_size];
        printf("%u bytes from %s: icmp_seq=%u ttl=%u", unsigned(icmp_length), format_ip_address(from, text),
               read16(icmp + icmp_sequence), packet[ip_time_to_live]);
        // Summed with its checksum field in place, an intact message gives 0. A damaged one is
        // marked but still counted as received.
        if (internet_checksum(icmp, icmp_length) != 0)
            printf(" (bad checksum)");
        if (icmp_length >= icmp_header_length + sizeof(long long)) {
            long long stamp;
            memcpy(&stamp, icmp + icmp_header_length, sizeof stamp);
            long long trip = microseconds_now() - stamp;
            // The first reply has to set the minimum, since no trip would undercut its starting
            // value of 0. This relies on the count going up only at the end of the method.
            if (received == 0 || trip < fastest)
                fastest = trip;
            if (trip > slowest)
                slowest = trip;
            total += trip;
            printf(" time=%lld.%03lld ms", trip / 1000, trip % 1000);
        }
        printf("\n");
        received++;
    }

    // Takes whatever arrives until the deadline, or until every request has had its answer.
    void listen_until(long long deadline, bool until_answered)
    {
        for (;;) {
            if (until_answered && received + errors >= sent)
                return;
            // With -i 0 the deadline is the moment of sending, so this returns before reading and
            // the replies wait in the socket until the last request is listened for.
            long long left = deadline - microseconds_now();
            if (left <= 0)
                return;
            pollfd waiting = {fd, POLLIN, 0};
            // Rounded up to whole milliseconds: 1 microsecond left waits 1 ms and 1001 wait 2.
            // Rounding down would give a timeout of 0 near the end and spin until the deadline.
            int ready = poll(&waiting, 1, int((left + 999) / 1000));
            if (ready < 0 && errno != EINTR)
                return;
            if (ready <= 0)
                continue;
            sockaddr_in from = {};
            int from_length = sizeof from;
            // Without MSG_DONTWAIT, a datagram that is gone by now would leave the call blocked
            // past the deadline.
            ssize_t got = recvfrom(fd, packet, sizeof packet, MSG_DONTWAIT, &from, &from_length);
            if (got > 0)
                take_reply(size_t(got), from.sin_addr);
        }
    }

    void summary()
    {
        char text[ip_address_text_size];
        printf("--- %s ping statistics ---\n", format_ip_address(chosen.target, text));
        printf("%ld packets transmitted, %ld received", sent, received);
        if (errors)
            printf(", %ld errors", errors);
        printf(", %ld%% packet loss\n", sent ? (sent - received) * 100 / sent : 0);
        if (received && chosen.size >= long(sizeof(long long))) {
            long long average = total / received;
            printf("round-trip min/avg/max = %lld.%03lld/%lld.%03lld/%lld.%03lld ms\n", fastest / 1000,
                   fastest % 1000, average / 1000, average % 1000, slowest / 1000, slowest % 1000);
        }
    }
};

constinit session ping;

} // namespace

int main(int argc, char** argv, char**)
{
    if (!parse(argc, argv, ping.chosen))
        return usage();
    ping.fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (ping.fd < 0) {
        eprintf("ping: socket: %s\n", strerror(errno));
        return 2;
    }
    // Only replies and the errors that may answer a request.
    u32 hidden =
        ~(1u << echo_reply | 1u << destination_unreachable | 1u << time_exceeded | 1u << parameter_problem);
    // A set bit hides that type. The four wanted bits make 0x1809, so the mask is 0xffffe7f6.
    // take_reply tests the type again, so the counts do not rest on the filter.
    setsockopt(ping.fd, SOL_RAW, ICMP_FILTER, &hidden, sizeof hidden);
    if (ping.chosen.ttl) {
        int ttl = int(ping.chosen.ttl);
        if (setsockopt(ping.fd, SOL_IP, IP_TTL, &ttl, sizeof ttl) < 0)
            eprintf("ping: cannot set the ttl: %s\n", strerror(errno));
    }
    ping.identifier = u16(getpid());
    char text[ip_address_text_size];
    printf("PING %s: %ld data bytes\n", format_ip_address(ping.chosen.target, text), ping.chosen.size);
    for (long sequence = 1; sequence <= ping.chosen.count; sequence++) {
        long long started = microseconds_now();
        // The field has 16 bits, so request 65536 goes out as 0. The number is only printed, and
        // the wrap does not disturb the counts.
        if (!ping.send(u16(sequence)))
            break;
        bool last = sequence == ping.chosen.count;
        // The deadline runs from before the send, so the time spent sending is part of the
        // interval. Only the last wait may end early; the others last the whole interval even when
        // the reply is in.
        ping.listen_until(started + (last ? ping.chosen.wait : ping.chosen.interval) * 1000000, last);
    }
    ping.summary();
    return ping.received ? 0 : 1;
}
