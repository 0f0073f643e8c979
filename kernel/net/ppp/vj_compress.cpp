// TCP/IP header compression: the transmit ring of connections, the compressor and the two receive paths.
//
// Packets may lie at any address, so headers are read and written byte by byte in network order. Everything
// that the receive side reads is checked against the packet's length first: a mangled frame is counted and
// dropped, and leaves the saved headers as they were.

#include <kavro/memory/slab.h>
#include <kavro/net/slhc.h>

namespace {

// Each end keeps the last IP and TCP header of every connection in a slot, so that a header can
// travel as differences from it. slhc_compress finds the slot in the transmit ring and writes
// either the changes or the whole packet with the slot number in its protocol byte. At the other
// end slhc_remember fills a slot from the whole form and slhc_uncompress applies changes to it.
// After an error the receiver sets slhc_toss_flag and discards frames that do not name their slot.
// Nothing here takes a lock, so callers must keep uses of one slhc_state apart.
constexpr u8 ipproto_tcp = 6;
constexpr size_t ip_protocol_at = 9;

enum tcp_flag : u8 {
    TCP_FIN = 0x01,
    TCP_SYN = 0x02,
    TCP_RST = 0x04,
    TCP_PSH = 0x08,
    TCP_ACK = 0x10,
    TCP_URG = 0x20
};

u16 get16(const u8* at)
{
    return u16(at[0] << 8 | at[1]);
}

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

// Field offsets of the IPv4 and TCP headers.
namespace ip {
constexpr size_t total_length = 2, ident = 4, fragment = 6, ttl = 8, check = 10, source = 12, dest = 16;
// dont_fragment is only compared with the saved header. fragment_bits covers the more-fragments
// flag and the offset, so any bit left under it marks a fragment.
constexpr u16 dont_fragment = 0x4000, fragment_bits = 0x3FFF;
size_t header_length(const u8* header)
{
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. The result can be
    // anything from 0 to 60, so callers must check the minimum themselves.
    return size_t(header[0] & 0xF) * 4;
}
} // namespace ip

namespace tcp {
constexpr size_t ports = 0, sequence = 4, ack = 8, data_offset = 12, flags = 13, window = 14, check = 16,
                 urgent = 18;
size_t header_length(const u8* header)
{
    // The count of words sits in the high four bits here: 0x80 gives 8 * 4 = 32 bytes, 12 of them
    // options.
    return size_t(header[data_offset] >> 4) * 4;
}
} // namespace tcp

// Adds 16-bit words and folds the carries back in: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF. Over a
// header with a correct checksum in place the result is 0, which slhc_remember tests for; with the
// field zeroed it is the value to store, as slhc_uncompress needs it.
u16 ip_header_checksum(const u8* header, size_t length)
{
    u32 sum = 0;
    for (size_t at = 0; at + 1 < length; at += 2)
        sum += get16(header + at);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return u16(~sum);
}

// A value 1 to 255 takes one byte; 0 and the others a zero byte and two more.
u8* slhc_put_delta(u8* out, u16 value)
{
    // 5 becomes 05, 300 becomes 00 01 2C and 0 becomes 00 00 00. A leading zero can announce the
    // long form because the short form never holds a zero.
    if (value >= 1 && value <= 255) {
        *out++ = u8(value);
    } else {
        *out++ = 0;
        put16(out, value);
        out += 2;
    }
    return out;
}

// Reads what a compressed header holds, noting any attempt to read past its end.
class cursor {
public:
    cursor(const u8* at, const u8* end) : at_(at), end_(end) {}

    u8 byte()
    {
        // Past the end the position stays put and zero is returned, so a caller can read every
        // field and ask overrun() once after the last.
        if (at_ >= end_) {
            overrun_ = true;
            return 0;
        }
        return *at_++;
    }

    u16 slhc_get16()
    {
        // Read in a statement of its own, because the order of two calls within one | expression
        // is not fixed and the bytes could change places.
        u16 high = byte();
        return u16(high << 8 | byte());
    }

    u16 slhc_get_delta()
    {
        u8 first = byte();
        return first ? first : slhc_get16();
    }

    const u8* at() const { return at_; }
    bool overrun() const { return overrun_; }

private:
    const u8* at_;
    const u8* end_;
    bool overrun_ = false;
};

// The four bytes at ports cover both port numbers at once. The protocol is not compared, since
// slhc_compress lets only TCP get this far.
bool same_connection(const slhc_slot& slot, const u8* packet, const u8* th)
{
    const u8* saved = slot.saved_ip_header;
    return !__builtin_memcmp(saved + ip::source, packet + ip::source, 4) &&
           !__builtin_memcmp(saved + ip::dest, packet + ip::dest, 4) &&
           !__builtin_memcmp(slot.saved_tcp_header + tcp::ports, th + tcp::ports, 4);
}

// Both lengths must be at least slhc_header_size; a smaller one would wrap the subtraction into a
// huge count.
void save_headers(slhc_slot& slot, const u8* packet, size_t ip_length, const u8* th, size_t tcp_length)
{
    __builtin_memcpy(slot.saved_ip_header, packet, slhc_header_size);
    __builtin_memcpy(slot.saved_ip_options, packet + slhc_header_size, ip_length - slhc_header_size);
    __builtin_memcpy(slot.saved_tcp_header, th, slhc_header_size);
    __builtin_memcpy(slot.saved_tcp_options, th + slhc_header_size, tcp_length - slhc_header_size);
}

// Whatever else decides, these changes need the whole header sent again.
bool needs_full_header(const slhc_slot& slot, const u8* packet, size_t ip_length, const u8* th,
                       size_t tcp_length)
{
    const u8* old_ip = slot.saved_ip_header;
    const u8* old_tcp = slot.saved_tcp_header;
    // The order matters. The first 16 bits hold the IP header length and the data offset gives the
    // TCP one, so the options are compared only after both lengths have proved equal to the saved
    // ones.
    return get16(old_ip) != get16(packet) ||
           ((get16(old_ip + ip::fragment) ^ get16(packet + ip::fragment)) & ip::dont_fragment) ||
           old_ip[ip::ttl] != packet[ip::ttl] ||
           old_tcp[tcp::data_offset] >> 4 != th[tcp::data_offset] >> 4 ||
           __builtin_memcmp(slot.saved_ip_options, packet + slhc_header_size, ip_length - slhc_header_size) !=
               0 ||
           __builtin_memcmp(slot.saved_tcp_options, th + slhc_header_size, tcp_length - slhc_header_size) !=
               0;
}

size_t send_uncompressed(slhc_state& state, slhc_slot& slot, const u8* packet, size_t length,
                         size_t ip_length, const u8* th, size_t tcp_length, u8* output, const u8** result)
{
    save_headers(slot, packet, ip_length, th, tcp_length);
    // The receiver makes this slot its current one on getting the packet, so the next frame may
    // leave the number out.
    state.xmit_current = slot.number;
    state.out_uncompressed++;
    __builtin_memcpy(output, packet, length);
    // The protocol is known to be TCP, so its byte is free to carry the slot number; slhc_remember
    // puts the 6 back.
    output[ip_protocol_at] = slot.number;
    output[0] |= slhc_uncompressed_mark;
    *result = output;
    return length;
}

// Finds the connection's slot and makes it the most recent; takes the oldest for a new connection.
slhc_slot& find_slot(slhc_state& state, const u8* packet, const u8* th, bool& found)
{
    // The ring runs from the most recent slot to the oldest, whose next is the most recent again.
    // One index, xmit_oldest, therefore marks both ends.
    slhc_slot* oldest = &state.tstate[state.xmit_oldest];
    slhc_slot* before = oldest;
    slhc_slot* slot = oldest->next;
    for (;;) {
        if (same_connection(*slot, packet, th)) {
            found = true;
            break;
        }
        if (slot == oldest) {
            found = false;
            state.out_misses++;
            // Stepping the index back makes the reused slot the most recent without relinking.
            // With three slots searched as 2, 1, 0, a miss takes 0 and makes 1 the oldest, and the
            // next search goes 0, 2, 1.
            state.xmit_oldest = before->number;
            return *slot;
        }
        state.out_searches++;
        before = slot;
        slot = slot->next;
    }
    if (slot == oldest) {
        state.xmit_oldest = before->number;
    } else if (slot != oldest->next) {
        // A slot from the middle is unlinked and put in right after the oldest, which is the most
        // recent place. The first slot searched is there already.
        before->next = slot->next;
        slot->next = oldest->next;
        oldest->next = slot;
    }
    return *slot;
}

} // namespace

// A count that is zero or out of range leaves that direction without slots and is no error; a null
// return means that memory ran out.
slhc_state* slhc_init(int receive_slots, int transmit_slots)
{
    slhc_state* state = kmalloc_object<slhc_state>(MEM_KERNEL);
    if (!state)
        return nullptr;
    auto make_slots = [](int count) -> slhc_slot* {
        auto* slots = static_cast<slhc_slot*>(kmalloc(count * sizeof(slhc_slot), MEM_KERNEL));
        if (slots)
            for (int i = 0; i < count; i++)
                construct<slhc_slot>(&slots[i]);
        return slots;
    };
    if (receive_slots > 0 && receive_slots <= int(slhc_max_slots)) {
        state->rstate = make_slots(receive_slots);
        if (!state->rstate) {
            slhc_free(state);
            return nullptr;
        }
        // The highest valid number, not the count: 16 slots give 15.
        state->rslot_limit = u8(receive_slots - 1);
    }
    if (transmit_slots > 0 && transmit_slots <= int(slhc_max_slots)) {
        state->tstate = make_slots(transmit_slots);
        if (!state->tstate) {
            slhc_free(state);
            return nullptr;
        }
        state->tslot_limit = u8(transmit_slots - 1);
        // Each slot points to the one numbered below it and slot 0 to the highest, so four slots
        // run 3, 2, 1, 0 and back to 3. With a single slot the loop does nothing and slot 0 points
        // to itself.
        for (int i = transmit_slots - 1; i > 0; i--) {
            state->tstate[i].number = u8(i);
            state->tstate[i].next = &state->tstate[i - 1];
        }
        state->tstate[0].next = &state->tstate[transmit_slots - 1];
    }
    // No slot is current yet, so frames that name none are discarded until one does.
    state->flags = slhc_toss_flag;
    return state;
}

void slhc_free(slhc_state* state)
{
    if (!state)
        return;
    kfree(state->rstate);
    kfree(state->tstate);
    kfree(state);
}

// Has the receive side discard frames that rely on the current slot, whose saved header may be out
// of date once a frame is lost. A null state is accepted.
int slhc_toss(slhc_state* state)
{
    if (state)
        state->flags |= slhc_toss_flag;
    return 0;
}

// A packet to be sent as it is leaves *result alone, so the caller must set it to packet
// beforehand. output needs room for length bytes: the compressed form puts at most 2 + 2 + 15
// bytes in place of at least 40 bytes of headers.
size_t slhc_compress(slhc_state& state, const u8* packet, size_t length, u8* output, const u8** result,
                     bool omit_connection)
{
    if (length < slhc_header_size)
        return length;
    if (packet[ip_protocol_at] != ipproto_tcp) {
        state.out_not_tcp++;
        return length;
    }
    size_t ip_length = ip::header_length(packet);
    // The data offset is read only once the TCP header is known to be there.
    if (ip_length < slhc_header_size || ip_length + slhc_header_size > length || !state.tstate) {
        state.out_tcp_as_is++;
        return length;
    }
    const u8* th = packet + ip_length;
    size_t tcp_length = tcp::header_length(th);
    size_t header_length = ip_length + tcp_length;
    u8 flags = th[tcp::flags];
    // Packets that open, end or reset a connection are passed on without taking a slot. So are
    // fragments, since a later one has no TCP header at this place.
    if (tcp_length < slhc_header_size || header_length > length ||
        (get16(packet + ip::fragment) & ip::fragment_bits) || (flags & (TCP_SYN | TCP_FIN | TCP_RST)) ||
        !(flags & TCP_ACK)) {
        state.out_tcp_as_is++;
        return length;
    }

    bool found;
    slhc_slot& slot = find_slot(state, packet, th, found);
    auto uncompressed = [&] {
        return send_uncompressed(state, slot, packet, length, ip_length, th, tcp_length, output, result);
    };
    if (!found || needs_full_header(slot, packet, ip_length, th, tcp_length))
        return uncompressed();

    const u8* old_ip = slot.saved_ip_header;
    const u8* old_tcp = slot.saved_tcp_header;
    // At most five deltas of three bytes each, 15 in all: urgent pointer, window, acknowledgement,
    // sequence and ident.
    u8 deltas[16];
    u8* cp = deltas;
    u8 changes = 0;

    if (flags & TCP_URG) {
        cp = slhc_put_delta(cp, get16(th + tcp::urgent));
        changes |= SLHC_URGENT;
    } else if (get16(th + tcp::urgent) != get16(old_tcp + tcp::urgent) || (old_tcp[tcp::flags] & TCP_URG)) {
        // The special encodings leave the urgent flag as the receiver saved it, so its end needs the whole
        // header.
        return uncompressed();
    }
    // The difference is taken modulo 2^16, so a shrinking window works too: from 1000 to 900 it is
    // 0xFF9C, and the receiver's 16-bit addition arrives at 900 again.
    if (u16 window = u16(get16(th + tcp::window) - get16(old_tcp + tcp::window))) {
        cp = slhc_put_delta(cp, window);
        changes |= SLHC_WINDOW;
    }
    u32 ack = get32(th + tcp::ack) - get32(old_tcp + tcp::ack);
    if (ack) {
        // A number that went backwards gives a difference close to 2^32, so this catches it along
        // with steps above 65535. The sequence number below is treated the same way.
        if (ack > 0xFFFF)
            return uncompressed();
        cp = slhc_put_delta(cp, u16(ack));
        changes |= SLHC_ACK;
    }
    u32 sequence = get32(th + tcp::sequence) - get32(old_tcp + tcp::sequence);
    if (sequence) {
        if (sequence > 0xFFFF)
            return uncompressed();
        cp = slhc_put_delta(cp, u16(sequence));
        changes |= SLHC_SEQUENCE;
    }

    u32 old_length = get16(old_ip + ip::total_length);
    // needs_full_header has found both header lengths unchanged, so the new header_length also
    // gives the data size of the previous packet.
    u32 old_data = old_length - header_length;
    switch (changes) {
    case 0:
        // Only a packet that follows a bare acknowledgement with new data is worth compressing; anything
        // else with nothing changed is a retransmission or a window probe.
        if (get16(packet + ip::total_length) != old_length && old_length == header_length)
            break;
        return uncompressed();
    // These two sets of bits are reserved for the shortcuts below, so a packet whose real changes
    // happen to match one must go in full.
    case SLHC_SPECIAL_INTERACTIVE:
    case SLHC_SPECIAL_DATA:
        return uncompressed();
    case SLHC_SEQUENCE | SLHC_ACK:
        // When the last packet carried 1 byte and both numbers rise by 1, as with echoed typing,
        // the receiver can work out both steps itself. Setting cp back drops the two deltas.
        if (sequence == ack && sequence == old_data) {
            changes = SLHC_SPECIAL_INTERACTIVE;
            cp = deltas;
        }
        break;
    case SLHC_SEQUENCE:
        // In a one-way transfer the sequence rises by the size of the last packet: after 1460
        // bytes of data a step of 1460 need not be sent.
        if (sequence == old_data) {
            changes = SLHC_SPECIAL_DATA;
            cp = deltas;
        }
        break;
    }

    // A step of 1 is implied and costs nothing. The ident and push bits are added only now because
    // the switch above compares changes as a whole.
    u16 ident = u16(get16(packet + ip::ident) - get16(old_ip + ip::ident));
    if (ident != 1) {
        cp = slhc_put_delta(cp, ident);
        changes |= SLHC_IDENT;
    }
    if (flags & TCP_PSH)
        changes |= SLHC_PUSH;
    // The options have been found equal, so only the fixed parts need saving. old_ip and old_tcp
    // point into this slot, so every comparison must be done before this.
    __builtin_memcpy(slot.saved_ip_header, packet, slhc_header_size);
    __builtin_memcpy(slot.saved_tcp_header, th, slhc_header_size);

    u8* out = output;
    // The number may be left out only if the caller allows it and the previous frame used the same
    // slot.
    if (!omit_connection || state.xmit_current != slot.number) {
        *out++ = changes | SLHC_CONNECTION;
        *out++ = slot.number;
        state.xmit_current = slot.number;
    } else {
        *out++ = changes;
    }
    *out++ = th[tcp::check];
    *out++ = th[tcp::check + 1];
    size_t delta_length = cp - deltas;
    __builtin_memcpy(out, deltas, delta_length);
    out += delta_length;
    __builtin_memcpy(out, packet + header_length, length - header_length);
    out += length - header_length;
    state.out_compressed++;
    output[0] |= SLHC_COMPRESSED;
    *result = output;
    return out - output;
}

// Rebuilds the packet in place and returns its new length, or 0 for a dropped frame. The result
// can be longer than the input: headers of up to 60 + 60 bytes replace at least 3, so the buffer
// may need 117 bytes beyond length.
size_t slhc_uncompress(slhc_state& state, u8* buffer, size_t length)
{
    state.in_compressed++;
    if (length < 3) {
        state.in_errors++;
        return 0;
    }
    auto error = [&state] {
        state.in_errors++;
        state.flags |= slhc_toss_flag;
        return size_t(0);
    };

    cursor in(buffer, buffer + length);
    u8 changes = in.byte();
    // Naming a slot ends the tossing, as such a frame no longer depends on which slot an earlier,
    // lost one selected.
    if (changes & SLHC_CONNECTION) {
        u8 number = in.byte();
        if (!state.rstate || number > state.rslot_limit)
            return error();
        state.recv_current = number;
        state.flags &= ~slhc_toss_flag;
    } else if (state.flags & slhc_toss_flag) {
        state.in_tossed++;
        return 0;
    }
    if (!state.rstate || state.recv_current > state.rslot_limit)
        return error();

    slhc_slot& slot = state.rstate[state.recv_current];
    u8* ip = slot.saved_ip_header;
    u8* th = slot.saved_tcp_header;
    size_t ip_length = ip::header_length(ip);
    size_t tcp_length = tcp::header_length(th);
    // A slot that no uncompressed packet has filled holds no headers to rebuild from.
    if (ip_length < slhc_header_size || tcp_length < slhc_header_size)
        return error();
    size_t header_length = ip_length + tcp_length;

    // The TCP checksum travels as it was, so the final receiver can still notice a header that was
    // rebuilt wrongly.
    u16 check = in.slhc_get16();
    put16(th + tcp::check, check);
    if (changes & SLHC_PUSH)
        th[tcp::flags] |= TCP_PSH;
    else
        th[tcp::flags] &= ~TCP_PSH;

    // The saved total length is still that of the previous packet, so this is the data it carried:
    // 140 - 40 = 100. It must be read before the length is replaced further down.
    u16 old_data = u16(get16(ip + ip::total_length) - header_length);
    switch (changes & SLHC_SPECIALS) {
    case SLHC_SPECIAL_INTERACTIVE:
        put32(th + tcp::ack, get32(th + tcp::ack) + u32(s32(s16(old_data))));
        put32(th + tcp::sequence, get32(th + tcp::sequence) + u32(s32(s16(old_data))));
        break;
    case SLHC_SPECIAL_DATA:
        put32(th + tcp::sequence, get32(th + tcp::sequence) + old_data);
        break;
    // Deltas carry no labels, so they must be read in the order slhc_compress writes them: urgent,
    // window, acknowledgement, sequence and, after the switch, ident.
    default:
        if (changes & SLHC_URGENT) {
            th[tcp::flags] |= TCP_URG;
            put16(th + tcp::urgent, in.slhc_get_delta());
        } else {
            th[tcp::flags] &= ~TCP_URG;
        }
        if (changes & SLHC_WINDOW)
            put16(th + tcp::window, u16(get16(th + tcp::window) + in.slhc_get_delta()));
        if (changes & SLHC_ACK)
            put32(th + tcp::ack, get32(th + tcp::ack) + in.slhc_get_delta());
        if (changes & SLHC_SEQUENCE)
            put32(th + tcp::sequence, get32(th + tcp::sequence) + in.slhc_get_delta());
        break;
    }
    u16 ident = changes & SLHC_IDENT ? in.slhc_get_delta() : 1;
    put16(ip + ip::ident, u16(get16(ip + ip::ident) + ident));

    if (in.overrun())
        return error();
    size_t consumed = in.at() - buffer;
    size_t data = length - consumed;
    // The total length field has 16 bits and would cut off a larger sum.
    if (data + header_length > 0xFFFF)
        return error();
    put16(ip + ip::total_length, u16(data + header_length));
    // The checksum is computed with its own field at zero. The result goes into the buffer only;
    // the saved copy keeps the zero.
    put16(ip + ip::check, 0);

    // The data must move before the headers are written, which would overwrite it where it lies.
    // The old and new places can overlap, hence memmove.
    __builtin_memmove(buffer + header_length, buffer + consumed, data);
    __builtin_memcpy(buffer, ip, slhc_header_size);
    __builtin_memcpy(buffer + slhc_header_size, slot.saved_ip_options, ip_length - slhc_header_size);
    put16(buffer + ip::check, ip_header_checksum(buffer, ip_length));
    __builtin_memcpy(buffer + ip_length, th, slhc_header_size);
    __builtin_memcpy(buffer + ip_length + slhc_header_size, slot.saved_tcp_options,
                     tcp_length - slhc_header_size);
    return data + header_length;
}

size_t slhc_remember(slhc_state& state, u8* buffer, size_t length)
{
    // Every drop sets the toss flag: with this full header lost, the changes that follow would be
    // applied to an older one.
    auto drop = [&state](u32& counter) {
        counter++;
        state.flags |= slhc_toss_flag;
        return size_t(0);
    };
    // Both headers, options included, must lie in the packet before anything is summed or saved.
    if (length < slhc_header_size)
        return drop(state.in_runts);
    size_t ip_length = ip::header_length(buffer);
    if (ip_length < slhc_header_size || ip_length + slhc_header_size > length)
        return drop(state.in_runts);
    size_t tcp_length = tcp::header_length(buffer + ip_length);
    if (tcp_length < slhc_header_size || ip_length + tcp_length > length)
        return drop(state.in_runts);

    u8 number = buffer[ip_protocol_at];
    // The byte arrived holding the slot number, but the sender's checksum was made with TCP there,
    // so it is put back before the sum.
    buffer[ip_protocol_at] = ipproto_tcp;
    if (ip_header_checksum(buffer, ip_length) != 0)
        return drop(state.in_bad_checksum);
    if (!state.rstate || number > state.rslot_limit)
        return drop(state.in_errors);

    // All tests are behind us here, so a rejected packet has changed neither a slot nor the
    // current number.
    state.recv_current = number;
    state.flags &= ~slhc_toss_flag;
    save_headers(state.rstate[number], buffer, ip_length, buffer + ip_length, tcp_length);
    state.in_uncompressed++;
    return length;
}
