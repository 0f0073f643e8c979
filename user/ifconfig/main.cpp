// ifconfig: shows the network interfaces, and sets an interface's IPv4 address, masks, MTU and flags.
//
//     ifconfig [-a]                  every interface that is up, or with -a every one
//     ifconfig name                  that one
//     ifconfig name [address] [netmask m] [broadcast b] [pointopoint p] [mtu n] [up|down]
//
// Settings are applied in the order given, so "ifconfig eth0 10.0.0.1 netmask 255.0.0.0 up" gives the
// address before the mask that narrows it, and brings the interface up last.
#include <kavro/abi/if.h>
#include <runtime/inet.h>
#include <runtime/runtime.h>

namespace {

// Opened once in main, before the first request. It carries no traffic: the interface ioctls just
// need an IPv4 socket to go through.
int inet_socket = -1;

// Clears the whole request first, so nothing from the stack or an earlier answer reaches the
// kernel beside the name. strlcpy cuts a long name to IFNAMSIZ - 1 characters and ends it with a
// NUL.
void name_request(ifreq& request, const char* name)
{
    memset(&request, 0, sizeof request);
    strlcpy(request.ifr_name, name, IFNAMSIZ);
}

// The answer overwrites the request, so a caller must copy out what it still needs before asking
// again. On false, errno holds the ioctl's error for the caller's message.
bool ask(const char* name, unsigned command, ifreq& request)
{
    name_request(request, name);
    return ioctl(inet_socket, command, reinterpret_cast<long>(&request)) == 0;
}

ip_address address_in(const ifreq& request)
{
    return reinterpret_cast<const sockaddr_in&>(request.ifr_addr).sin_addr;
}

struct flag_name {
    u16 flag;
    const char* name;
};

// The order here is the order in which show prints the names; a flag without a row is left out.
constexpr flag_name flag_names[] = {
    {IFF_UP, "UP"},
    {IFF_BROADCAST, "BROADCAST"},
    {IFF_DEBUG, "DEBUG"},
    {IFF_LOOPBACK, "LOOPBACK"},
    {IFF_POINTOPOINT, "POINTOPOINT"},
    {IFF_NOTRAILERS, "NOTRAILERS"},
    {IFF_RUNNING, "RUNNING"},
    {IFF_NOARP, "NOARP"},
    {IFF_PROMISC, "PROMISC"},
    {IFF_ALLMULTI, "ALLMULTI"},
    {IFF_MULTICAST, "MULTICAST"},
};

// The packet counts of /proc/net/dev: received, then sent.
bool packet_counts(const char* name, unsigned long& received, unsigned long& sent)
{
    // Separate from the buffer in show_all, which is still walking its own text when it calls show
    // and so this function. One shared buffer would be overwritten in the middle of that walk.
    static char text[4096];
    if (read_small_file("/proc/net/dev", text, sizeof text) <= 0)
        return false;
    for (char* line = text; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : nullptr) {
        char* start = line;
        while (*start == ' ')
            start++;
        size_t wanted = strlen(name);
        // The colon must follow at once, or eth1 would also match the row of eth10.
        if (strncmp(start, name, wanted) != 0 || start[wanted] != ':')
            continue;
        // Bytes, packets, errors, drops, FIFO overruns, framing errors, compressed and multicast received;
        // then bytes and packets sent.
        enum { received_packets = 1, sent_packets = 9, columns_read };
        char* field = start + wanted + 1;
        // Ten values, indexes 0 to 9, reach as far as the packets sent. strtoul skips the spaces
        // between columns, and a row that ends early gives false instead of half-read counts.
        unsigned long values[columns_read];
        for (unsigned long& value : values) {
            char* end;
            value = strtoul(field, &end, 10);
            if (end == field)
                return false;
            field = end;
        }
        received = values[received_packets];
        sent = values[sent_packets];
        return true;
    }
    return false;
}

// Prints nothing when the interface has no address. The peer and broadcast addresses are asked for
// just where the flags say that they apply, and an answer that fails drops its own part of the
// line.
void show_address_line(const char* name, u16 flags)
{
    ifreq request;
    char text[ip_address_text_size];
    if (!ask(name, SIOCGIFADDR, request))
        return;
    printf("          inet %s", format_ip_address(address_in(request), text));
    if (flags & IFF_POINTOPOINT && ask(name, SIOCGIFDSTADDR, request))
        printf("  peer %s", format_ip_address(address_in(request), text));
    if (ask(name, SIOCGIFNETMASK, request))
        printf("  netmask %s", format_ip_address(address_in(request), text));
    if (flags & IFF_BROADCAST && ask(name, SIOCGIFBRDADDR, request))
        printf("  broadcast %s", format_ip_address(address_in(request), text));
    printf("\n");
}

// Reading the flags comes first and doubles as the test that the interface exists: a failure there
// ends the call with an error, while a later one merely leaves out its part.
int show(const char* name)
{
    ifreq request;
    if (!ask(name, SIOCGIFFLAGS, request))
        return fail("ifconfig", name);
    u16 flags = request.ifr_flags;
    printf("%-9s ", name);
    if (ask(name, SIOCGIFHWADDR, request)) {
        const u8* hardware = reinterpret_cast<const u8*>(request.ifr_addr.sa_data);
        // For a hardware address the family field holds the kind of link, an ARPHRD value, rather
        // than an address family.
        switch (request.ifr_addr.sa_family) {
        case ARPHRD_ETHER:
            printf("link ether %02x:%02x:%02x:%02x:%02x:%02x\n", hardware[0], hardware[1], hardware[2],
                   hardware[3], hardware[4], hardware[5]);
            break;
        case ARPHRD_LOOPBACK:
            printf("link loopback\n");
            break;
        case ARPHRD_PPP:
            printf("link point-to-point\n");
            break;
        default:
            printf("link type %u\n", request.ifr_addr.sa_family);
        }
    } else {
        printf("\n");
    }
    show_address_line(name, flags);
    printf("         ");
    for (const flag_name& each : flag_names) {
        if (flags & each.flag)
            printf(" %s", each.name);
    }
    if (ask(name, SIOCGIFMTU, request))
        printf("  mtu %d", request.ifr_mtu);
    printf("\n");
    unsigned long received, sent;
    if (packet_counts(name, received, sent))
        printf("          received %lu packets, sent %lu packets\n", received, sent);
    return 0;
}

// Every interface that /proc/net/dev names, or only those that are up.
int show_all(bool every)
{
    static char text[4096];
    if (read_small_file("/proc/net/dev", text, sizeof text) < 0)
        return fail("ifconfig", "/proc/net/dev");
    int status = 0;
    bool first = true;
    for (char* line = text; *line;) {
        char* end = strchr(line, '\n');
        // Cutting the line here keeps the searches below inside it; otherwise a line without a
        // colon would find the next line's.
        if (end)
            *end = 0;
        char* colon = strchr(line, ':');
        char* name = line;
        while (*name == ' ')
            name++;
        // The two lines of headings have a bar where a device line has its colon.
        if (colon && !strchr(line, '|')) {
            *colon = 0;
            ifreq request;
            // Flags that cannot be read count as down, so such an interface is passed over unless
            // every one was asked for, and then show reports the error.
            bool up = ask(name, SIOCGIFFLAGS, request) && (request.ifr_flags & IFF_UP);
            if (every || up) {
                if (!first)
                    printf("\n");
                first = false;
                status |= show(name);
            }
        }
        if (!end)
            break;
        line = end + 1;
    }
    return status;
}

bool read_address(const char* text, ip_address& address)
{
    if (parse_ip_address(text, address))
        return true;
    eprintf("ifconfig: not an address: %s\n", text);
    return false;
}

int set_address(const char* name, unsigned command, const char* text)
{
    ip_address address;
    if (!read_address(text, address))
        return 2;
    ifreq request;
    name_request(request, name);
    reinterpret_cast<sockaddr_in&>(request.ifr_addr) = sockaddr_in{.sin_addr = address};
    if (ioctl(inet_socket, command, reinterpret_cast<long>(&request)) < 0)
        return fail("ifconfig", text);
    return 0;
}

int set_number(const char* name, unsigned command, const char* text)
{
    long value;
    if (!parse_number(text, value)) {
        eprintf("ifconfig: not a number: %s\n", text);
        return 2;
    }
    ifreq request;
    name_request(request, name);
    request.ifr_mtu = int(value);
    if (ioctl(inet_socket, command, reinterpret_cast<long>(&request)) < 0)
        return fail("ifconfig", text);
    return 0;
}

// The flags are set as one word, so the present ones are read first and a single bit is changed:
// taking down an interface that is UP, BROADCAST and RUNNING sends BROADCAST and RUNNING.
int set_flag(const char* name, u16 flag, bool on)
{
    ifreq request;
    if (!ask(name, SIOCGIFFLAGS, request))
        return fail("ifconfig", name);
    u16 flags = on ? request.ifr_flags | flag : request.ifr_flags & ~flag;
    name_request(request, name);
    request.ifr_flags = flags;
    if (ioctl(inet_socket, SIOCSIFFLAGS, reinterpret_cast<long>(&request)) < 0)
        return fail("ifconfig", name);
    return 0;
}

struct setting {
    const char* word;
    unsigned command;
    bool is_address;
};

constexpr setting settings[] = {
    {"netmask", SIOCSIFNETMASK, true},
    {"broadcast", SIOCSIFBRDADDR, true},
    {"pointopoint", SIOCSIFDSTADDR, true},
    {"mtu", SIOCSIFMTU, false},
};

// A new mask gives a new broadcast address, unless the command names one itself.
int follow_mask(const char* name)
{
    // Interfaces without broadcast, or without a readable address or mask, are left alone and
    // count as success.
    ifreq request;
    if (!ask(name, SIOCGIFFLAGS, request) || !(request.ifr_flags & IFF_BROADCAST))
        return 0;
    if (!ask(name, SIOCGIFADDR, request))
        return 0;
    u32 address = address_in(request);
    if (!ask(name, SIOCGIFNETMASK, request))
        return 0;
    u32 mask = address_in(request);
    name_request(request, name);
    reinterpret_cast<sockaddr_in&>(request.ifr_addr) = sockaddr_in{.sin_addr = (address & mask) | ~mask};
    if (ioctl(inet_socket, SIOCSIFBRDADDR, reinterpret_cast<long>(&request)) < 0)
        return fail("ifconfig", "broadcast");
    return 0;
}

// The first pass looks at all the words before anything is set, because a broadcast address may
// stand before or after the mask and must win in both cases. The second applies them in turn and
// stops at the first failure, leaving the earlier settings in place.
int configure(const char* name, int count, char** words)
{
    bool mask_changed = false, broadcast_given = false;
    for (int i = 0; i < count; i++) {
        mask_changed |= !strcmp(words[i], "netmask");
        broadcast_given |= !strcmp(words[i], "broadcast");
    }
    for (int i = 0; i < count; i++) {
        const char* word = words[i];
        // Stays -1 until a branch takes the word; a word that none takes is tried as the
        // interface's address.
        int status = -1;
        if (!strcmp(word, "up")) {
            status = set_flag(name, IFF_UP, true);
        } else if (!strcmp(word, "down")) {
            status = set_flag(name, IFF_UP, false);
        } else {
            for (const setting& each : settings) {
                if (strcmp(word, each.word) != 0)
                    continue;
                if (i + 1 == count) {
                    eprintf("ifconfig: %s needs a value\n", word);
                    return 2;
                }
                // Moving i on keeps the value from being read as a word of its own.
                const char* value = words[++i];
                status = each.is_address ? set_address(name, each.command, value)
                                         : set_number(name, each.command, value);
                break;
            }
            if (status < 0)
                status = set_address(name, SIOCSIFADDR, word);
        }
        if (status)
            return status;
        if (mask_changed && !broadcast_given && !strcmp(word, "netmask")) {
            if (int failed = follow_mask(name))
                return failed;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv, char**)
{
    inet_socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (inet_socket < 0)
        return fail("ifconfig", "socket");
    if (argc == 1)
        return finish_output("ifconfig", show_all(false));
    if (argc == 2 && !strcmp(argv[1], "-a"))
        return finish_output("ifconfig", show_all(true));
    // Also catches -a with further words, which the test above lets through.
    if (argv[1][0] == '-') {
        eprintf("usage: ifconfig [-a] [name [address] [netmask m] [broadcast b] [pointopoint p] [mtu n] "
                "[up|down]]\n");
        return 2;
    }
    if (argc == 2)
        return finish_output("ifconfig", show(argv[1]));
    return configure(argv[1], argc - 2, argv + 2);
}
