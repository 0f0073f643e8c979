// pppd: brings up a PPP link on a serial line. It switches the line to the PPP discipline, makes a unit,
// joins the line's channel to it, negotiates LCP and IPCP (no authentication) and configures the interface's
// addresses, a default route and header compression.
//
//     pppd [-novj] [-speed BAUD] [-local A.B.C.D] [-peer A.B.C.D] DEVICE
//
// The peer is told its address when it asks for 0.0.0.0. Frames of LCP come and go through the terminal;
// those of IPCP through the unit's file.
#include <kavro/abi/fcntl.h>
#include <kavro/abi/if.h>
#include <kavro/abi/in.h>
#include <kavro/abi/ppp.h>
#include <kavro/abi/route.h>
#include <kavro/abi/termios.h>
#include <runtime/inet.h>
#include <runtime/runtime.h>

namespace {

// Negotiates one PPP link and then stays to answer the peer while it is up. main prepares the line
// and the unit and hands both descriptors to a ppp_link, whose poll loop reads frames, checks
// their lengths and passes them on by protocol. LCP must be acknowledged in both directions before
// the first IPCP request goes out, and IPCP in both directions before the interface is configured,
// which happens once. Silence brings a repeat of our request while it is unacknowledged.
// Acknowledgement flags, identifiers and addresses kept in the ppp_link carry the state from one
// frame to the next.
enum code : u8 {
    configure_request = 1,
    configure_ack = 2,
    configure_nak = 3,
    configure_reject = 4,
    terminate_request = 5,
    terminate_ack = 6,
    code_reject = 7,
    protocol_reject = 8,
    echo_request = 9,
    echo_reply = 10,
    discard_request = 11,
};

enum lcp_option : u8 { lcp_mru = 1, lcp_accm = 2, lcp_auth = 3, lcp_magic = 5, lcp_pfc = 7, lcp_acfc = 8 };
enum ipcp_option : u8 { ipcp_compression = 2, ipcp_address = 3 };

constexpr int option_header = 2; // the type and length bytes that begin each option
// The two header bytes and the four of an IPv4 address.
constexpr int address_option_length = 6;
constexpr int frame_header = 6;        // protocol, code, identifier and length
constexpr int longest_rejected = 1400; // of a refused frame, quoted back in Protocol-Reject

// The highest slot number of header compression that we offer, and that we assume of a peer that names
// none.
constexpr u8 vj_max_slot = 15;

constexpr int retry_ms = 3000;
constexpr int max_tries = 10;

struct settings {
    bool vj = true;
    u32 local = 0; // 0: the peer chooses
    u32 peer = make_ip_address(10, 0, 2, 2).value();
    const char* device = nullptr;
    u32 speed = 0; // a CBAUD value; 0 keeps the line's rate
};

struct packet {
    u8 data[1600]; // a frame of the largest MRU, with its protocol
    int length = 0;
};

// Addresses are held as numbers with the first octet highest, whatever the machine's byte order:
// the bytes 10, 0, 2, 2 give 0x0a000202.
u32 get32(const u8* at)
{
    return u32(at[0]) << 24 | u32(at[1]) << 16 | u32(at[2]) << 8 | at[3];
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

bool parse_address(const char* text, u32& address)
{
    ip_address parsed;
    if (!parse_ip_address(text, parsed))
        return false;
    address = parsed;
    return true;
}

// One control protocol's negotiation: our request, and what we answer to the peer's.
struct protocol_state {
    u16 number;
    int fd; // where its frames are written
    // The identifier of the last frame we numbered. It goes up before each request, and an
    // acknowledgement must carry the same value to count.
    u8 identifier = 0;
    bool we_acked = false;   // the peer's request
    bool they_acked = false; // ours
    // Counts timeouts, not requests: a request sent again because of a Nak or a Reject does not
    // add to it. It is not set back to zero.
    int tries = 0;
};

// The descriptor decides the path: the line for LCP, the unit's file for IPCP. The body must leave
// room for the header in the packet, so it may have at most 1594 bytes. A failed write is only
// reported; for a request, the timeout sends another.
void send_frame(int fd, u16 protocol, u8 code, u8 identifier, const u8* body, int length)
{
    packet out;
    put16(out.data, protocol);
    out.data[2] = code;
    out.data[3] = identifier;
    // The length field counts from the code byte on and leaves out the two protocol bytes: a body
    // of 6 gives 10 here, while 12 bytes are written.
    put16(out.data + 4, u16(length + frame_header - 2));
    memcpy(out.data + frame_header, body, length);
    if (write(fd, out.data, length + frame_header) < 0)
        eprintf("pppd: write: %s\n", strerror(errno));
}

// Calls `visit(option, option_length)` for each option of a configure packet, in order, until it returns
// false or an option's length does not fit.
template <typename Visit>
void for_each_option(const u8* body, int length, Visit visit)
{
    for (int at = 0; at + option_header <= length;) {
        int option_length = body[at + 1];
        // A length of 0 would keep the walk in place for ever, and one past the end would let the
        // visitor read beyond the body. The first such option ends the walk, and the visitor does
        // not see it.
        if (option_length < option_header || at + option_length > length || !visit(body + at, option_length))
            return;
        at += option_length;
    }
}

// The negotiation for one line and one unit. The descriptors are used but not closed here, and the
// settings are held by reference, so they must outlive the object; in main they live until run
// returns.
class ppp_link {
public:
    ppp_link(const settings& s, int line, int unit_fd, int unit)
        : s_(s), line_(line), unit_fd_(unit_fd), unit_(unit), lcp_{PPP_LCP, line}, ipcp_{PPP_IPCP, unit_fd}
    {
        local_ = s.local;
    }

    // Sends the first LCP request and then serves both descriptors. It returns only on failure: a
    // poll error, no answer from the peer or a hangup. A link that comes up keeps it looping.
    int run()
    {
        send_lcp_request();
        for (;;) {
            pollfd fds[2] = {{line_, POLLIN, 0}, {unit_fd_, POLLIN, 0}};
            int ready = poll(fds, 2, retry_ms);
            if (ready < 0 && errno != EINTR)
                return fail("pppd", "poll");
            // A result of 0 means that neither descriptor had anything for a full retry period, so
            // any traffic puts off the next repeat.
            if (ready == 0 && !timeout())
                return 1;
            packet in;
            if (fds[0].revents & POLLIN) {
                // A failed read gives a negative length and is dropped here together with an empty
                // one.
                in.length = read(line_, in.data, sizeof in.data);
                if (in.length > 0)
                    receive(in);
            }
            if (fds[0].revents & POLLHUP) {
                eprintf("pppd: the line hung up\n");
                return 1;
            }
            if (fds[1].revents & POLLIN) {
                in.length = read(unit_fd_, in.data, sizeof in.data);
                if (in.length > 0)
                    receive(in);
            }
        }
    }

private:
    bool timeout()
    {
        // The protocol being negotiated now: LCP until it is acknowledged both ways, then IPCP.
        protocol_state& p = lcp_up() ? ipcp_ : lcp_;
        // Our request is answered, so there is nothing to repeat. An idle link that is up passes
        // here every three seconds without using up tries.
        if (p.they_acked)
            return true;
        // The first ten timeouts send the request again and the eleventh gives up, which is about
        // 33 seconds of silence at 3 seconds each.
        if (++p.tries > max_tries) {
            eprintf("pppd: no answer from the peer\n");
            return false;
        }
        if (&p == &lcp_)
            send_lcp_request();
        else
            send_ipcp_request();
        return true;
    }

    bool lcp_up() const { return lcp_.we_acked && lcp_.they_acked; }

    void send_lcp_request()
    {
        // Asks for an empty map of control characters, which means that none of them need be
        // escaped when sent to us.
        u8 body[] = {lcp_accm, 6, 0, 0, 0, 0};
        send_frame(line_, PPP_LCP, configure_request, ++lcp_.identifier, body, sizeof body);
    }

    void send_ipcp_request()
    {
        u8 body[12];
        int length = 0;
        body[length++] = ipcp_address;
        body[length++] = address_option_length;
        // An address of 0 asks the peer to name one, which it does in a Nak; ipcp() then stores
        // that address and asks again with it.
        put32(body + length, local_);
        length += 4;
        if (s_.vj) {
            constexpr bool compresses_slot = true;
            const u8 vj[] = {ipcp_compression,    6,           PPP_VJC_COMP >> 8,
                             PPP_VJC_COMP & 0xff, vj_max_slot, compresses_slot};
            memcpy(body + length, vj, sizeof vj);
            length += sizeof vj;
        }
        send_frame(unit_fd_, PPP_IPCP, configure_request, ++ipcp_.identifier, body, length);
    }

    void receive(const packet& in)
    {
        if (in.length < frame_header)
            return;
        u16 protocol = u16(in.data[0] << 8 | in.data[1]);
        int length = in.data[4] << 8 | in.data[5];
        // The frame's own length must cover at least its four header bytes and must not reach past
        // what was read. Bytes beyond it are padding and are ignored: 14 bytes read with a length
        // of 10 leave a body of 6.
        if (length < frame_header - 2 || length > in.length - 2)
            return;
        const u8* body = in.data + frame_header;
        int body_length = length - (frame_header - 2);
        u8 code = in.data[2], identifier = in.data[3];
        switch (protocol) {
        case PPP_LCP:
            return lcp(code, identifier, body, body_length);
        case PPP_IPCP:
            return ipcp(code, identifier, body, body_length);
        default:
            // Anything else (such as CCP) is refused whole.
            if (lcp_up()) {
                packet reject;
                put16(reject.data, protocol);
                // Quotes the frame from its code byte on, behind its protocol number. Cut at 1400,
                // the body is at most 1402 bytes and the whole reject 1408, which fits in a
                // packet.
                int copy = in.length - 2 > longest_rejected ? longest_rejected : in.length - 2;
                memcpy(reject.data + 2, in.data + 2, copy);
                send_frame(line_, PPP_LCP, protocol_reject, ++lcp_.identifier, reject.data, copy + 2);
            }
        }
    }

    // Options that we take as they are; a request carrying any other is rejected with those.
    static bool lcp_acceptable(u8 type) { return type == lcp_mru || type == lcp_accm || type == lcp_magic; }

    void lcp(u8 code, u8 identifier, const u8* body, int length)
    {
        switch (code) {
        case configure_request: {
            u8 rejected[256];
            int count = 0;
            for_each_option(body, length, [&](const u8* option, int option_length) {
                // An option that no longer fits is left out of this reject. The first one always
                // fits, as its length byte cannot exceed 255, so the count is nonzero whenever
                // something must be refused. Authentication and both kinds of field compression
                // end up here, and receive() relies on the latter, since it expects a protocol of
                // two full bytes.
                if (!lcp_acceptable(option[0]) && count + option_length <= int(sizeof rejected)) {
                    memcpy(rejected + count, option, option_length);
                    count += option_length;
                }
                return true;
            });
            if (count) {
                send_frame(line_, PPP_LCP, configure_reject, identifier, rejected, count);
                return;
            }
            // An acknowledgement repeats the peer's options unchanged, so the body goes back as it
            // came.
            send_frame(line_, PPP_LCP, configure_ack, identifier, body, length);
            lcp_.we_acked = true;
            break;
        }
        case configure_ack:
            // An answer to an earlier request carries an older identifier and is ignored.
            if (identifier == lcp_.identifier)
                lcp_.they_acked = true;
            break;
        case configure_nak:
        case configure_reject:
            send_lcp_request();
            break;
        case terminate_request:
            send_frame(line_, PPP_LCP, terminate_ack, identifier, nullptr, 0);
            eprintf("pppd: the peer ended the link\n");
            _exit(1);
        case echo_request:
            if (lcp_up()) {
                // The four bytes are the magic number field, zero because our request does not
                // offer one.
                u8 reply[4] = {};
                send_frame(line_, PPP_LCP, echo_reply, identifier, reply, sizeof reply);
            }
            break;
        default:
            break;
        }
        // Either side's acknowledgement may be the one that completes LCP, so this is tested after
        // both. The flag lets the first IPCP request go out once; repeats come from timeout() or
        // from the peer's answers.
        if (lcp_up() && !ipcp_started_) {
            ipcp_started_ = true;
            send_ipcp_request();
        }
    }

    void ipcp(u8 code, u8 identifier, const u8* body, int length)
    {
        switch (code) {
        case configure_request: {
            u8 answer[64];
            int count = 0;
            u8 kind = configure_ack;
            for_each_option(body, length, [&](const u8* option, int option_length) {
                if (option[0] == ipcp_address && option_length == address_option_length) {
                    u32 wanted = get32(option + option_header);
                    if (wanted == 0) {
                        // It asks to be told its address.
                        kind = configure_nak;
                        answer[0] = ipcp_address;
                        answer[1] = address_option_length;
                        put32(answer + option_header, s_.peer);
                        count = address_option_length;
                        // Ends the walk, so the options after this one are not judged until the
                        // peer asks again.
                        return false;
                    }
                    // Any nonzero address is accepted, even one that differs from the -peer
                    // setting.
                    peer_ = wanted;
                } else if (option[0] == ipcp_compression && option_length >= 4 &&
                           (option[2] << 8 | option[3]) == PPP_VJC_COMP) {
                    // The option says what the peer is able to receive, so it decides whether we
                    // may compress. With -novj it is still acknowledged, but we send uncompressed.
                    peer_vj_ = s_.vj;
                    // The slot number is the fifth byte, so it is read only when the option is
                    // long enough to hold it.
                    peer_max_slot_ = option_length >= 5 ? option[4] : vj_max_slot;
                } else {
                    kind = configure_reject;
                }
                return true;
            });
            if (kind == configure_reject) {
                // Refuse only what we do not know.
                count = 0;
                for_each_option(body, length, [&](const u8* option, int option_length) {
                    if (option[0] != ipcp_address && option[0] != ipcp_compression) {
                        memcpy(answer + count, option, option_length);
                        count += option_length;
                    }
                    return true;
                });
                send_frame(unit_fd_, PPP_IPCP, configure_reject, identifier, answer, count);
                return;
            }
            if (kind == configure_nak) {
                send_frame(unit_fd_, PPP_IPCP, configure_nak, identifier, answer, count);
                return;
            }
            send_frame(unit_fd_, PPP_IPCP, configure_ack, identifier, body, length);
            ipcp_.we_acked = true;
            break;
        }
        case configure_ack:
            // The identifier must be that of the latest request, so an acknowledgement of an
            // earlier one, which may have carried another address, does not settle local_.
            if (identifier == ipcp_.identifier)
                ipcp_.they_acked = true;
            break;
        case configure_nak:
            for_each_option(body, length, [&](const u8* option, int option_length) {
                if (option[0] == ipcp_address && option_length == address_option_length)
                    local_ = get32(option + option_header);
                return true;
            });
            send_ipcp_request();
            break;
        case configure_reject:
            for_each_option(body, length, [&](const u8* option, int) {
                if (option[0] == ipcp_compression)
                    our_vj_rejected_ = true;
                return true;
            });
            send_ipcp_request();
            break;
        default:
            break;
        }
        // The two acknowledgements may come in either order, so the test follows every IPCP frame
        // that gets this far. configured_ keeps later ones from setting up the interface again.
        if (ipcp_.we_acked && ipcp_.they_acked && !configured_)
            configure();
    }

    // Fills in the interface name at each call, so a record can be used for several requests, as
    // configure() does to read the flags and write them back.
    int interface_request(int sock, unsigned request, ifreq& record)
    {
        snprintf(record.ifr_name, sizeof record.ifr_name, "ppp%d", unit_);
        return ioctl(sock, request, long(&record));
    }

    void set_address(int sock, unsigned request, u32 address)
    {
        ifreq record = {};
        sockaddr_in in = {};
        in.sin_addr = address;
        memcpy(&record.ifr_addr, &in, sizeof in);
        if (interface_request(sock, request, record) < 0)
            eprintf("pppd: interface request %x: %s\n", request, strerror(errno));
    }

    void configure()
    {
        configured_ = true;
        int flags = 0;
        ioctl(unit_fd_, PPP_IOC_GET_FLAGS, long(&flags));
        // Starts from the unit's present flags and clears only these two, leaving the others as
        // they were.
        flags &= ~(SC_COMP_TCP | SC_NO_TCP_CCID);
        if (s_.vj && !our_vj_rejected_ && peer_vj_) {
            // The high half is the highest slot we offered and the low half the peer's: 15 and 15
            // give 0xf000f. Compression is turned on only if the kernel takes these numbers, and
            // otherwise the link runs without it.
            int slots = vj_max_slot << 16 | peer_max_slot_;
            if (ioctl(unit_fd_, PPP_IOC_SET_VJ_SLOTS, long(&slots)) == 0)
                flags |= SC_COMP_TCP;
        }
        ioctl(unit_fd_, PPP_IOC_SET_FLAGS, long(&flags));
        npioctl pass = {PPP_IP, NPMODE_PASS};
        ioctl(unit_fd_, PPP_IOC_SET_NPMODE, long(&pass));

        printf("pppd: ppp%d up, local %u.%u.%u.%u, peer %u.%u.%u.%u, VJ %s\n", unit_, local_ >> 24,
               local_ >> 16 & 255, local_ >> 8 & 255, local_ & 255, peer_ >> 24, peer_ >> 16 & 255,
               peer_ >> 8 & 255, peer_ & 255, flags & SC_COMP_TCP ? "on" : "off");
        // The socket carries no traffic and only serves the interface and route requests below.
        // kernel_call returns the error as a negative number, hence -sock instead of errno.
        int sock = int(kernel_call(call_number::socket, AF_INET, SOCK_DGRAM, 0));
        if (sock < 0) {
            eprintf("pppd: socket: %s\n", strerror(-sock));
            return;
        }
        set_address(sock, SIOCSIFADDR, local_);
        set_address(sock, SIOCSIFDSTADDR, peer_);
        ifreq record = {};
        interface_request(sock, SIOCGIFFLAGS, record);
        // Added to the flags just read, so that the others stay set. The addresses are set first,
        // so the interface does not come up without them.
        record.ifr_flags |= IFF_UP | IFF_RUNNING;
        if (interface_request(sock, SIOCSIFFLAGS, record) < 0)
            eprintf("pppd: bringing ppp%d up: %s\n", unit_, strerror(errno));
        add_default_route(sock);
        close(sock);
    }

    void add_default_route(int sock)
    {
        char name[IFNAMSIZ];
        snprintf(name, sizeof name, "ppp%d", unit_);
        // The destination and mask stay zero, which matches every address. No gateway is named, so
        // packets go straight out through the interface.
        rtentry route = {};
        route.rt_flags = RTF_UP;
        route.rt_dev = name;
        if (ioctl(sock, SIOCADDRT, long(&route)) < 0)
            eprintf("pppd: default route: %s\n", strerror(errno));
    }

    const settings& s_;
    int line_;
    int unit_fd_;
    int unit_;
    protocol_state lcp_;
    protocol_state ipcp_;
    bool ipcp_started_ = false;
    bool configured_ = false;
    bool peer_vj_ = false;
    bool our_vj_rejected_ = false;
    int peer_max_slot_ = 15;
    u32 local_ = 0;
    u32 peer_ = 0;
};

int usage()
{
    eprintf("usage: pppd [-novj] [-speed BAUD] [-local A.B.C.D] [-peer A.B.C.D] DEVICE\n");
    return 2;
}

// The rates a serial line may be set to, as their CBAUD values; 0 for any other.
u32 speed_code(const char* text)
{
    const struct {
        u32 baud;
        u32 code;
    } rates[] = {{9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};
    char* end = nullptr;
    long baud = strtol(text, &end, 10);
    // Requiring the text to end at the number refuses "9600x". A rate missing from the table gives
    // 0, which main takes as a usage error.
    for (auto rate : rates)
        if (*end == 0 && baud == long(rate.baud))
            return rate.code;
    return 0;
}

// Makes the line pass bytes unchanged: no translation, no echo, no signal characters and no
// software flow control, any of which would damage binary frames. If the settings cannot be read,
// the line is left as it is.
void make_raw(int fd, u32 speed)
{
    termios line = {};
    if (ioctl(fd, TCGETS, long(&line)) < 0)
        return;
    line.c_iflag = 0;
    line.c_oflag = 0;
    line.c_lflag = 0;
    // Eight data bits with the receiver on, ignoring the modem's control lines. The remaining bits
    // are kept, and with them the present speed if none was chosen.
    line.c_cflag = (line.c_cflag & ~CSIZE) | CS8 | CREAD | CLOCAL;
    if (speed)
        line.c_cflag = (line.c_cflag & ~CBAUD) | speed;
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    ioctl(fd, TCSETS, long(&line));
}

} // namespace

int main(int argc, char** argv, char**)
{
    settings s;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "-novj")) {
            s.vj = false;
        } else if (!strcmp(argv[i], "-speed") && i + 1 < argc) {
            s.speed = speed_code(argv[++i]);
            if (!s.speed)
                return usage();
        } else if (!strcmp(argv[i], "-local") && i + 1 < argc) {
            if (!parse_address(argv[++i], s.local))
                return usage();
        } else if (!strcmp(argv[i], "-peer") && i + 1 < argc) {
            if (!parse_address(argv[++i], s.peer))
                return usage();
        } else if (argv[i][0] != '-' && !s.device) {
            // Only the first plain word is the device. A second one, an unknown flag or a flag
            // without its value falls through to the usage message.
            s.device = argv[i];
        } else {
            return usage();
        }
    }
    if (!s.device)
        return usage();

    // O_NOCTTY keeps the line from becoming our controlling terminal.
    int line = open(s.device, O_RDWR | O_NOCTTY);
    if (line < 0) {
        eprintf("pppd: %s: %s\n", s.device, strerror(errno));
        return 1;
    }
    make_raw(line, s.speed);
    int discipline = N_PPP;
    if (ioctl(line, TIOCSETD, long(&discipline)) < 0) {
        eprintf("pppd: setting the line discipline: %s\n", strerror(errno));
        return 1;
    }
    int unit_fd = open("/dev/ppp", O_RDWR);
    if (unit_fd < 0) {
        eprintf("pppd: /dev/ppp: %s\n", strerror(errno));
        return 1;
    }
    int unit = -1;
    if (ioctl(unit_fd, PPP_IOC_NEW_UNIT, long(&unit)) < 0) {
        eprintf("pppd: making a unit: %s\n", strerror(errno));
        return 1;
    }
    // Joins by number, so the unit must have been made first: the call above writes its number
    // into the variable passed here.
    if (ioctl(line, PPP_IOC_ATTACH_UNIT, long(&unit)) < 0) {
        eprintf("pppd: joining the line to ppp%d: %s\n", unit, strerror(errno));
        return 1;
    }
    // Until LCP agrees otherwise, every control character is escaped.
    u32 map = ~u32(0);
    ioctl(line, PPP_IOC_SET_ACCM, long(&map));
    return ppp_link(s, line, unit_fd, unit).run();
}
