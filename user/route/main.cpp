// route: shows the IPv4 forwarding table, and adds or deletes its routes.
//
//     route [-n]
//     route add|del [-net|-host] target|default [netmask m] [gw g] [metric n] [mtu n] [window n]
//           [irtt n] [reject] [dev name]
//
// Addresses are always shown as numbers; -n is taken for habit's sake. The kernel keeps a deleted route as
// an entry that is no longer up, which is not shown.
#include <kavro/abi/if.h>
#include <kavro/abi/route.h>
#include <runtime/inet.h>
#include <runtime/runtime.h>

namespace {

int usage()
{
    eprintf("usage: route [-n]\n"
            "       route add|del [-net|-host] target|default [netmask m] [gw g] [metric n] [mtu n]\n"
            "             [window n] [irtt n] [reject] [dev name]\n");
    return 2;
}

// The table's text gives each address as the word that holds its bytes, read in the processor's order.
ip_address address_of_word(const char* text)
{
    u32 word = u32(strtoul(text, nullptr, 16));
    ip_address address;
    memcpy(&address, &word, sizeof address);
    return address;
}

struct route_flag {
    u16 flag;
    char letter;
};

constexpr route_flag route_flags[] = {
    {RTF_UP, 'U'},
    {RTF_GATEWAY, 'G'},
    {RTF_HOST, 'H'},
    {RTF_REJECT, '!'},
};

// Splits a line of tabs into at most `most` fields, in place; returns how many.
int fields_of(char* line, char** fields, int most)
{
    int count = 0;
    while (count < most) {
        while (*line == ' ')
            line++;
        fields[count++] = line;
        char* tab = strchr(line, '\t');
        if (!tab)
            break;
        *tab = 0;
        line = tab + 1;
        while (*line == '\t')
            line++;
    }
    for (int i = 0; i < count; i++) {
        char* end = fields[i] + strlen(fields[i]);
        while (end > fields[i] && end[-1] == ' ')
            *--end = 0;
    }
    return count;
}

// The columns of /proc/net/route.
enum column {
    interface_column,
    destination_column,
    gateway_column,
    flags_column,
    references_column,
    use_column,
    metric_column,
    mask_column,
    mtu_column,
    window_column,
    irtt_column,
    column_count,
};

int show_table()
{
    static char text[16384];
    if (read_small_file("/proc/net/route", text, sizeof text) < 0) {
        eprintf("route: /proc/net/route: %s\n", strerror(errno));
        return 1;
    }
    printf("%-15s %-15s %-15s %-5s %-6s %-5s %s\n", "Destination", "Gateway", "Genmask", "Flags", "Metric",
           "MTU", "Iface");
    bool heading = true;
    for (char* line = text; *line;) {
        char* end = strchr(line, '\n');
        if (end)
            *end = 0;
        char* fields[column_count];
        bool whole = !heading && fields_of(line, fields, column_count) == column_count;
        u16 flags = whole ? u16(strtoul(fields[flags_column], nullptr, 16)) : 0;
        if (flags & RTF_UP) {
            char letters[8] = {};
            size_t used = 0;
            for (const route_flag& each : route_flags) {
                if (flags & each.flag)
                    letters[used++] = each.letter;
            }
            char destination[ip_address_text_size], gateway[ip_address_text_size], mask[ip_address_text_size];
            printf("%-15s %-15s %-15s %-5s %-6s %-5s %s\n",
                   format_ip_address(address_of_word(fields[destination_column]), destination),
                   format_ip_address(address_of_word(fields[gateway_column]), gateway),
                   format_ip_address(address_of_word(fields[mask_column]), mask), letters,
                   fields[metric_column], fields[mtu_column], fields[interface_column]);
        }
        heading = false;
        if (!end)
            break;
        line = end + 1;
    }
    return 0;
}

bool read_address(const char* text, ip_address& address)
{
    if (parse_ip_address(text, address))
        return true;
    eprintf("route: not an address: %s\n", text);
    return false;
}

bool read_number(const char* text, long& value)
{
    if (parse_number(text, value) && value >= 0)
        return true;
    eprintf("route: not a number: %s\n", text);
    return false;
}

int change(unsigned command, int count, char** words)
{
    rtentry entry = {};
    entry.rt_flags = RTF_UP;
    bool host = false, network = false;
    int i = 0;
    if (i < count && !strcmp(words[i], "-net")) {
        network = true;
        i++;
    } else if (i < count && !strcmp(words[i], "-host")) {
        host = true;
        i++;
    }
    if (i == count)
        return usage();
    ip_address target = 0;
    bool is_default = !strcmp(words[i], "default");
    if (!is_default && !read_address(words[i], target))
        return 2;
    i++;
    entry.rt_dst = sockaddr_in{.sin_addr = target};
    bool have_mask = false;
    ip_address mask = 0;
    char device[IFNAMSIZ] = {};
    for (; i < count; i++) {
        const char* word = words[i];
        if (!strcmp(word, "reject")) {
            entry.rt_flags |= RTF_REJECT;
            continue;
        }
        if (i + 1 == count)
            return usage();
        const char* value = words[++i];
        long number = 0;
        if (!strcmp(word, "netmask")) {
            if (!read_address(value, mask))
                return 2;
            have_mask = true;
        } else if (!strcmp(word, "gw")) {
            ip_address gateway;
            if (!read_address(value, gateway))
                return 2;
            entry.rt_gateway = sockaddr_in{.sin_addr = gateway};
            entry.rt_flags |= RTF_GATEWAY;
        } else if (!strcmp(word, "dev")) {
            strlcpy(device, value, sizeof device);
            entry.rt_dev = device;
        } else if (!strcmp(word, "metric") && read_number(value, number)) {
            entry.rt_metric = s16(number + 1);
        } else if (!strcmp(word, "mtu") && read_number(value, number)) {
            entry.rt_mtu = u32(number);
            entry.rt_flags |= RTF_MTU;
        } else if (!strcmp(word, "window") && read_number(value, number)) {
            entry.rt_window = u32(number);
            entry.rt_flags |= RTF_WINDOW;
        } else if (!strcmp(word, "irtt") && read_number(value, number)) {
            entry.rt_irtt = u16(number);
            entry.rt_flags |= RTF_IRTT;
        } else {
            return usage();
        }
    }
    if (host && have_mask) {
        eprintf("route: a host route has no netmask\n");
        return 2;
    }
    // Without a word for it, a bare address with no mask is a host.
    if (host || (!network && !have_mask && !is_default))
        entry.rt_flags |= RTF_HOST;
    else
        entry.rt_genmask = sockaddr_in{.sin_addr = mask};
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        eprintf("route: socket: %s\n", strerror(errno));
        return 1;
    }
    int result = ioctl(fd, command, reinterpret_cast<long>(&entry));
    int error = errno;
    close(fd);
    if (result < 0) {
        eprintf("route: %s: %s\n", command == SIOCADDRT ? "add" : "del", strerror(error));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv, char**)
{
    if (argc == 1 || (argc == 2 && !strcmp(argv[1], "-n")))
        return finish_output("route", show_table());
    int first = !strcmp(argv[1], "-n") ? 2 : 1;
    if (first >= argc)
        return usage();
    if (!strcmp(argv[first], "add"))
        return change(SIOCADDRT, argc - first - 1, argv + first + 1);
    if (!strcmp(argv[first], "del"))
        return change(SIOCDELRT, argc - first - 1, argv + first + 1);
    return usage();
}
