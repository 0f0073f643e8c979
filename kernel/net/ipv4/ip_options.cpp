// IP options: checking and stamping those of received packets, and those that programs give.
//
// Offsets in `ip_options` count from the start of the IP header, so the first option byte is at 20. A
// received packet's options are checked in its header; a program's lie in the record's own bytes.
#include <asm/time.h>
#include <kavro/core/capability.h>
#include <kavro/net/ipv4/icmp.h>
#include <kavro/net/ipv4/route.h>

namespace {

enum ip_option_type : u8 {
    IPOPT_END = 0,
    IPOPT_NOOP = 1,
    IPOPT_RR = 7,
    IPOPT_TIMESTAMP = 0x44,
    IPOPT_LSRR = 0x83,
    IPOPT_SSRR = 0x89,
    IPOPT_RA = 0x94,
};

inline constexpr u8 IPOPT_COPY = 0x80;

// Flags of a time-stamp option.
inline constexpr u8 IPOPT_TS_TSONLY = 0;
inline constexpr u8 IPOPT_TS_TSANDADDR = 1;
inline constexpr u8 IPOPT_TS_PRESPEC = 3;

inline constexpr size_t ip_fixed_header = sizeof(ipv4_header);

void put_word(u8* place, u32 raw)
{
    memcpy(place, &raw, sizeof raw);
}

u32 get_word(const u8* place)
{
    u32 raw;
    memcpy(&raw, place, sizeof raw);
    return raw;
}

// What a walk over option bytes needs: where they lie, and whether a packet brought them.
struct option_walk {
    ip_options& opt;
    u8* bytes;   // the first option byte, at offset 20
    skbuff* skb; // null for a program's options

    bool received() const { return skb != nullptr; }
    u8 offset_of(const u8* place) const { return place - bytes + ip_fixed_header; }
};

ip_address specific_destination(skbuff& skb)
{
    rt_cache_entry* route = route_of(skb);
    return route ? route->rt_spec_dst : ip_address(ip_header(skb).daddr);
}

// Each step below checks one option of `length` bytes at `option`, notes where it lies and, for a received
// packet, fills in what this host adds. Each gives the place of the faulty byte, or null when the option is
// good.

u8* compile_source_route(option_walk walk, u8* option, int length)
{
    ip_options& opt = walk.opt;
    if (length < 3)
        return option + 1;
    if (option[2] < 4)
        return option + 2;
    if (opt.srr_offset)
        return option;
    // A program names the first hop first: it becomes the destination, and the route shifts up over it.
    if (!walk.received()) {
        if (option[2] != 4 || length < 7 || (length - 3) % 4)
            return option + 1;
        opt.first_hop = ip_address::from_raw(get_word(option + 3));
        memmove(option + 3, option + 7, length - 7);
    }
    opt.strict_route = option[0] == IPOPT_SSRR;
    opt.srr_offset = walk.offset_of(option);
    return nullptr;
}

u8* compile_record_route(option_walk walk, u8* option, int length)
{
    ip_options& opt = walk.opt;
    if (opt.rr_offset)
        return option;
    if (length < 3)
        return option + 1;
    if (option[2] < 4)
        return option + 2;
    if (option[2] <= length) {
        if (option[2] + 3 > length)
            return option + 2;
        if (walk.received()) {
            put_word(option + option[2] - 1, specific_destination(*walk.skb).raw());
            opt.changed = true;
        }
        option[2] += 4;
        opt.rr_needaddr = true;
    }
    opt.rr_offset = walk.offset_of(option);
    return nullptr;
}

// A full time-stamp option counts the hops that found no room in its overflow nibble.
u8* compile_timestamp(option_walk walk, u8* option, int length)
{
    ip_options& opt = walk.opt;
    if (opt.ts_offset)
        return option;
    if (length < 4)
        return option + 1;
    if (option[2] < 5)
        return option + 2;
    if (option[2] > length) {
        u8 overflow = option[3] >> 4;
        if (overflow == 15)
            return option + 3;
        opt.ts_offset = walk.offset_of(option);
        if (walk.received()) {
            option[3] = (option[3] & 15) | (overflow + 1) << 4;
            opt.changed = true;
        }
        return nullptr;
    }
    if (option[2] + 3 > length)
        return option + 2;
    u8* slot = option + option[2] - 1;
    u8* timeptr = nullptr;
    switch (option[3] & 15) {
    case IPOPT_TS_TSONLY:
        opt.ts_offset = walk.offset_of(option);
        timeptr = slot;
        opt.ts_needtime = true;
        option[2] += 4;
        break;
    case IPOPT_TS_TSANDADDR:
        if (option[2] + 7 > length)
            return option + 2;
        opt.ts_offset = walk.offset_of(option);
        if (walk.received()) {
            put_word(slot, specific_destination(*walk.skb).raw());
            timeptr = slot + 4;
        }
        opt.ts_needaddr = true;
        opt.ts_needtime = true;
        option[2] += 8;
        break;
    case IPOPT_TS_PRESPEC:
        if (option[2] + 7 > length)
            return option + 2;
        opt.ts_offset = walk.offset_of(option);
        // A prespecified slot that names another host is left for that host.
        if (inet_addr_type(ip_address::from_raw(get_word(slot))) == RTN_UNICAST)
            break;
        timeptr = slot + 4;
        opt.ts_needtime = true;
        option[2] += 8;
        break;
    default:
        if (!walk.received() && !capable(capability::net_raw))
            return option + 3;
        break;
    }
    if (timeptr && walk.received()) {
        put_word(timeptr, be32(ip_time_stamp()).raw());
        opt.changed = true;
    }
    return nullptr;
}

u8* compile_option(option_walk walk, u8* option, int length)
{
    switch (option[0]) {
    case IPOPT_SSRR:
    case IPOPT_LSRR:
        return compile_source_route(walk, option, length);
    case IPOPT_RR:
        return compile_record_route(walk, option, length);
    case IPOPT_TIMESTAMP:
        return compile_timestamp(walk, option, length);
    case IPOPT_RA:
        if (length < 4)
            return option + 1;
        if (option[2] == 0 && option[3] == 0)
            walk.opt.ra_offset = walk.offset_of(option);
        return nullptr;
    default:
        // Options this host does not know pass through a packet, but a program needs the right to send them.
        if (!walk.received() && !capable(capability::net_raw))
            return option;
        return nullptr;
    }
}

// Gives the place of the faulty byte, or null when the options are good.
u8* compile(option_walk walk)
{
    ip_options& opt = walk.opt;
    u8* option = walk.bytes;
    int left = opt.optlen;

    while (left > 0) {
        switch (option[0]) {
        case IPOPT_END: {
            for (int i = 1; i < left; i++)
                if (exchange(option[i], 0))
                    opt.changed = true;
            return nullptr;
        }
        case IPOPT_NOOP:
            option++;
            left--;
            continue;
        }
        // A type byte with nothing after it has no length.
        if (left < 2)
            return option;
        int length = option[1];
        if (length < 2 || length > left)
            return option;
        if (u8* fault = compile_option(walk, option, length))
            return fault;
        left -= length;
        option += length;
    }
    return nullptr;
}

// Each step below copies one option of a received packet into the reply's options at `out`, and moves
// `out` past what it wrote.

int echo_record_route(ip_stored_options& reply, const ip_options& source, const u8* header, u8*& out)
{
    const u8* option = header + source.rr_offset;
    u8 length = option[1];
    memcpy(out, option, length);
    reply.rr_offset = reply.optlen + ip_fixed_header;
    if (source.rr_needaddr && option[2] <= length) {
        if (option[2] + 3 > length)
            return -EINVAL;
        out[2] = option[2] + 4;
        reply.rr_needaddr = true;
    }
    reply.optlen += length;
    out += length;
    return 0;
}

int echo_timestamp(ip_stored_options& reply, const ip_options& source, const u8* header, u8*& out)
{
    const u8* option = header + source.ts_offset;
    u8 length = option[1];
    memcpy(out, option, length);
    reply.ts_offset = reply.optlen + ip_fixed_header;
    u8 pointer = option[2];
    if (pointer <= length) {
        if (source.ts_needaddr) {
            if (pointer + 3 > length)
                return -EINVAL;
            reply.ts_needaddr = true;
            pointer += 4;
        }
        if (source.ts_needtime) {
            if (pointer + 3 > length)
                return -EINVAL;
            if ((option[3] & 15) != IPOPT_TS_PRESPEC) {
                reply.ts_needtime = true;
                pointer += 4;
            } else {
                reply.ts_needtime = false;
                // The same test as on arrival: the slot names this host, not another one.
                if (pointer + 7 <= length &&
                    inet_addr_type(ip_address::from_raw(get_word(option + pointer - 1))) != RTN_UNICAST) {
                    reply.ts_needtime = true;
                    pointer += 8;
                }
            }
        }
        out[2] = pointer;
    }
    reply.optlen += length;
    out += length;
    return 0;
}

// The reply goes back along the hops already taken, in reverse, and its first hop is the last one.
void echo_source_route(ip_stored_options& reply, const ip_options& source, skbuff& skb, u8*& out)
{
    const u8* option = ip_header(skb).bytes() + source.srr_offset;
    u8 length = option[1];
    int pointer = option[2] > length ? length + 1 : option[2];
    if (pointer < 8)
        return;
    int last = pointer - 5; // the slot before the pointer, counted from the type byte
    reply.first_hop = ip_address::from_raw(get_word(option + last));
    int slots = 0;
    u8* slot = out + 3;
    bool first_is_sender = get_word(option + 3) == ip_address(ip_header(skb).saddr).raw();
    for (int at = last - 4; at >= 3; at -= 4) {
        if (at == 3 && first_is_sender)
            break;
        memcpy(slot, option + at, 4);
        slot += 4;
        slots++;
    }
    if (first_is_sender && last == 3) {
        reply.first_hop = 0;
        return;
    }
    put_word(slot, specific_destination(skb).raw());
    slots++;
    out[0] = option[0];
    out[1] = 3 + 4 * slots;
    out[2] = 4;
    reply.srr_offset = reply.optlen + ip_fixed_header;
    reply.optlen += out[1];
    reply.strict_route = source.strict_route;
    out += out[1];
}

} // namespace

u32 ip_time_stamp()
{
    timeval now;
    do_gettimeofday(now);
    return u32(now.tv_sec % 86400) * 1000 + u32(now.tv_usec) / 1000;
}

int ip_options_compile(skbuff& skb)
{
    ipv4_header& header = ip_header(skb);
    ip_options& opt = ip_options_of(skb);
    opt = {};
    opt.optlen = header.length() - ip_fixed_header;
    u8* bytes = header.bytes() + ip_fixed_header;
    if (u8* fault = compile({opt, bytes, &skb})) {
        icmp_send_parameter_problem(skb, fault - header.bytes());
        return -EINVAL;
    }
    return 0;
}

int ip_options_get(ip_stored_options& options, span<const u8> bytes)
{
    if (bytes.size() > ip_max_options)
        return -EINVAL;
    options = {};
    memcpy(options.data, bytes.data(), bytes.size());
    options.optlen = round_up<size_t>(bytes.size(), 4);
    if (options.optlen && compile({options, options.data, nullptr}))
        return -EINVAL;
    return 0;
}

void ip_options_undo(ip_stored_options& options)
{
    auto at = [&](u8 offset) { return options.data + offset - ip_fixed_header; };
    if (options.srr_offset) {
        u8* option = at(options.srr_offset);
        memmove(option + 7, option + 3, option[1] - 7);
        put_word(option + 3, options.first_hop.raw());
    }
    if (options.rr_needaddr) {
        u8* option = at(options.rr_offset);
        option[2] -= 4;
        put_word(option + option[2] - 1, 0);
    }
    if (options.ts_offset) {
        u8* option = at(options.ts_offset);
        if (options.ts_needtime) {
            option[2] -= 4;
            put_word(option + option[2] - 1, 0);
            if ((option[3] & 15) == IPOPT_TS_PRESPEC)
                option[2] -= 4;
        }
        if (options.ts_needaddr) {
            option[2] -= 4;
            put_word(option + option[2] - 1, 0);
        }
    }
}

// Later fragments keep only the options that are copied into each.
void ip_options_fragment(skbuff& skb)
{
    ip_options& opt = ip_options_of(skb);
    u8* option = ip_header(skb).bytes() + ip_fixed_header;
    int left = opt.optlen;
    while (left > 0) {
        if (option[0] == IPOPT_END)
            return;
        if (option[0] == IPOPT_NOOP) {
            left--;
            option++;
            continue;
        }
        if (left < 2)
            return;
        int length = option[1];
        if (length < 2 || length > left)
            return;
        if (!(option[0] & IPOPT_COPY))
            memset(option, IPOPT_NOOP, length);
        left -= length;
        option += length;
    }
    opt.ts_offset = 0;
    opt.rr_offset = 0;
    opt.rr_needaddr = false;
    opt.ts_needtime = false;
    opt.ts_needaddr = false;
}

int ip_options_echo(ip_stored_options& reply, skbuff& skb)
{
    reply = {};
    ip_options& source = ip_options_of(skb);
    if (!source.optlen)
        return 0;
    const u8* header = ip_header(skb).bytes();
    u8* out = reply.data;
    if (source.rr_offset)
        if (int error = echo_record_route(reply, source, header, out))
            return error;
    if (source.ts_offset)
        if (int error = echo_timestamp(reply, source, header, out))
            return error;
    if (source.srr_offset)
        echo_source_route(reply, source, skb, out);
    while (reply.optlen & 3) {
        *out++ = IPOPT_END;
        reply.optlen++;
    }
    return 0;
}

void ip_options_build(skbuff& skb, const ip_stored_options& options, ip_address destination,
                      rt_cache_entry& route, bool later_fragment)
{
    ip_options& opt = ip_options_of(skb);
    opt = options;
    u8* header = ip_header(skb).bytes();
    memcpy(header + ip_fixed_header, options.data, options.optlen);
    if (opt.srr_offset) {
        u8* option = header + opt.srr_offset;
        put_word(option + option[1] - 4, destination.raw());
    }
    if (!later_fragment) {
        if (opt.rr_needaddr) {
            u8* option = header + opt.rr_offset;
            rt_get_source(option + option[2] - 5, route);
        }
        if (opt.ts_needaddr) {
            u8* option = header + opt.ts_offset;
            rt_get_source(option + option[2] - 9, route);
        }
        if (opt.ts_needtime) {
            u8* option = header + opt.ts_offset;
            put_word(option + option[2] - 5, be32(ip_time_stamp()).raw());
        }
        return;
    }
    if (opt.rr_offset) {
        u8* option = header + opt.rr_offset;
        memset(option, IPOPT_NOOP, option[1]);
        opt.rr_offset = 0;
        opt.rr_needaddr = false;
    }
    if (opt.ts_offset) {
        u8* option = header + opt.ts_offset;
        memset(option, IPOPT_NOOP, option[1]);
        opt.ts_offset = 0;
        opt.ts_needaddr = opt.ts_needtime = false;
    }
}

void ip_forward_options(skbuff& skb)
{
    ip_options& opt = ip_options_of(skb);
    rt_cache_entry& route = *route_of(skb);
    ipv4_header& header = ip_header(skb);
    u8* bytes = header.bytes();
    if (opt.rr_needaddr) {
        u8* option = bytes + opt.rr_offset;
        rt_get_source(option + option[2] - 5, route);
        opt.changed = true;
    }
    if (opt.srr_hit) {
        u8* option = bytes + opt.srr_offset;
        int pointer = option[2];
        bool found = false;
        for (; pointer <= option[1] && pointer + 3 <= option[1]; pointer += 4) {
            if (get_word(option + pointer - 1) == route.rt_dst.raw()) {
                found = true;
                break;
            }
        }
        if (found) {
            opt.changed = true;
            rt_get_source(option + pointer - 1, route);
            header.daddr = route.rt_dst;
            option[2] = pointer + 4;
        } else {
            printk(KERN_CRIT "ip_forward(): Argh! Destination lost!\n");
        }
        if (opt.ts_needaddr) {
            u8* stamp = bytes + opt.ts_offset;
            rt_get_source(stamp + stamp[2] - 9, route);
            opt.changed = true;
        }
    }
    if (opt.changed) {
        opt.changed = false;
        ip_send_check(header);
    }
}

int ip_options_rcv_srr(skbuff& skb)
{
    ip_options& opt = ip_options_of(skb);
    ipv4_header& header = ip_header(skb);
    rt_cache_entry* route = route_of(skb);
    if (skb.packet_class != packet_class::host)
        return -EINVAL;
    if (route->rt_type == RTN_UNICAST) {
        if (!opt.strict_route)
            return 0;
        icmp_send_parameter_problem(skb, offsetof(ipv4_header, daddr));
        return -EINVAL;
    }
    if (route->rt_type != RTN_LOCAL)
        return -EINVAL;

    u8* option = header.bytes() + opt.srr_offset;
    int pointer = option[2];
    for (; pointer <= option[1]; pointer += 4) {
        if (pointer + 3 > option[1]) {
            icmp_send_parameter_problem(skb, opt.srr_offset + 2);
            return -EINVAL;
        }
        ip_address next_hop = ip_address::from_raw(get_word(option + pointer - 1));
        dst_cache_entry* old = exchange(skb.dst, nullptr);
        int error = ip_route_input(skb, next_hop, header.saddr, header.tos, *skb.dev);
        rt_cache_entry* fresh = route_of(skb);
        if (error || (fresh->rt_type != RTN_UNICAST && fresh->rt_type != RTN_LOCAL)) {
            if (skb.dst)
                ref_release(*exchange(skb.dst, nullptr));
            skb.dst = old;
            return -EINVAL;
        }
        ref_release(*old);
        if (fresh->rt_type != RTN_LOCAL)
            break;
        header.daddr = next_hop;
        opt.changed = true;
    }
    if (pointer <= option[1]) {
        opt.srr_hit = true;
        opt.changed = true;
    }
    return 0;
}
