// A gzip member decoder: the header, the compressed blocks and the trailer's CRC and length.
//
// Input comes through a 4 KB buffer, and output goes through a 32 KB window that is also the history that
// back-references copy from. The first error ends the decoding: after it no more input is read, and every
// loop stops at once. The Huffman codes are decoded canonically, a bit at a time, from counts of the codes
// of each length; their tables are allocated for each block.

#include "inflate.h"

#include <asm/uaccess.h>
#include <kavro/core/log.h>
#include <kavro/lib/scope_exit.h>
#include <kavro/lib/string.h>
#include <kavro/memory/slab.h>
#include <kavro/vfs/file.h>

namespace {

// Turns one gzip member into plain bytes, pulling input on demand and pushing output a window at a
// time. rd_gunzip_image sets up the decoder and its buffers, gunzip_member checks the header, and
// inflate_stream runs the blocks until one is marked as last. Block routines take their bits
// through bits and decode and emit bytes through put, which flushes a full window and so advances
// the CRC and the byte count. Those two are compared with the trailer after the final flush. The
// shared error_seen flag carries a read or write failure up through all these layers.
constexpr size_t input_size = 4096;
constexpr u32 window_size = 32768;
constexpr unsigned max_code_bits = 15;
constexpr unsigned literal_codes = 288; // of which 286 and 287 are never valid
constexpr unsigned distance_codes = 32; // of which 30 and 31 are never valid
constexpr unsigned end_of_block = 256;

// Zero must stay the success value, because callers test results with a plain if. inflate_stopped
// tells them to unwind without printing a second message.
enum inflate_result : int {
    inflate_ok = 0,
    inflate_bad_data = 1,  // also an incomplete code set
    inflate_bad_block = 2, // also an over-subscribed code set
    inflate_no_memory = 3,
    inflate_stopped = 4, // an error that was reported already
};

// The code bits themselves are not stored. Codes of one length are consecutive numbers, so the
// counts and the symbol order are enough for decode to work them out.
struct huffman {
    u16 counts[max_code_bits + 1]; // codes of each length
    u16 symbols[literal_codes];    // by code, shortest first
};

// lengths holds the literal lengths with the distance lengths directly behind them, because a
// dynamic block sends both as one sequence.
struct block_tables {
    huffman literals;
    huffman distances;
    u8 lengths[literal_codes + distance_codes];
};

constexpr u16 length_base[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr u8 length_extra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr u16 distance_base[] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                 33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr u8 distance_extra[] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr u8 code_length_order[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
constexpr unsigned crc_polynomial_terms[] = {0, 1, 2, 4, 5, 7, 8, 10, 11, 12, 16, 22, 23, 26};

enum class code_set { complete, incomplete, oversubscribed };

struct decoder {
    file* source;
    file* destination;
    u8* input;
    u32 in_count;
    u32 in_pos;
    u8* window;
    u32 out_count;
    u32 bit_buffer;
    unsigned bit_count;
    bool error_seen;
    u32 bytes_out;
    u32 crc;
    u32 crc_table[256];

    void rd_gzip_error(const char* text)
    {
        printk(KERN_ERR "%s", text);
        error_seen = true;
    }

    int rd_gzip_fill_input()
    {
        if (error_seen)
            return -1;
        ssize_t got = source->f_op->read(*source, as_user_ptr(reinterpret_cast<char*>(input)), input_size,
                                         source->f_pos);
        if (got <= 0) {
            // Decoding on made-up bytes could go on for ever.
            rd_gzip_error("RAMDISK: unexpected end of compressed data\n");
            return -1;
        }
        // A short read is fine, since in_count takes what arrived. The first byte is handed
        // straight to the caller, so reading goes on from index 1.
        in_count = got;
        in_pos = 1;
        return input[0];
    }

    u8 next_byte()
    {
        if (in_pos < in_count)
            return input[in_pos++];
        int byte = rd_gzip_fill_input();
        // After an error this gives 0xff without end, so bits can still finish its loop. Callers
        // that wait for a particular byte must test error_seen as well.
        return byte < 0 ? 0xff : byte;
    }

    void rd_gzip_flush_window()
    {
        if (!out_count || error_seen)
            return;
        ssize_t written = destination->f_op->write(
            *destination, as_user_ptr(reinterpret_cast<const char*>(window)), out_count, destination->f_pos);
        if (written != ssize_t(out_count)) {
            rd_gzip_error("RAMDISK: incomplete write (image too big?)\n");
            return;
        }
        // The CRC covers only bytes that were written in full. The window's contents stay in place
        // after out_count returns to 0, since later copies still reach back into them.
        for (u32 i = 0; i < out_count; i++)
            crc = crc_table[(crc ^ window[i]) & 0xff] ^ (crc >> 8);
        bytes_out += out_count;
        out_count = 0;
    }

    void build_crc_table()
    {
        u32 polynomial = 0;
        // Each term is stored in mirrored order, because the CRC is shifted to the right: term 0
        // sets bit 31 and term 26 sets bit 5.
        for (unsigned term : crc_polynomial_terms)
            polynomial |= 1u << (31 - term);
        for (u32 n = 0; n < 256; n++) {
            u32 c = n;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? polynomial ^ (c >> 1) : c >> 1;
            crc_table[n] = c;
        }
    }

    // Bits

    u32 bits(unsigned count)
    {
        // Bytes enter above the bits already held, and bits leave from the bottom. A byte is
        // fetched only when needed, so fewer than 8 bits remain after each call. With counts of at
        // most 16, the 32-bit buffer cannot overflow.
        while (bit_count < count) {
            bit_buffer |= u32(next_byte()) << bit_count;
            bit_count += 8;
        }
        u32 value = bit_buffer & ((1u << count) - 1);
        bit_buffer >>= count;
        bit_count -= count;
        return value;
    }

    // A symbol, or -1 for a code that the set does not have.
    int decode(const huffman& code)
    {
        // value is the code read so far, first the lowest code of the current length, and index
        // the number of shorter codes. Take one code of length 1 and two of length 2, and the bits
        // 1, 0. At length 1, value 1 is not below the count 1, so index becomes 1 and first
        // becomes 2. At length 2, value is 2, and 2 - 2 is below 2, which gives symbols[1].
        int value = 0, first = 0, index = 0;
        for (unsigned length = 1; length <= max_code_bits; length++) {
            value |= bits(1);
            // NOLINTNEXTLINE(clang-analyzer-core.uninitialized.Assign): `build` filled the counts
            int count = code.counts[length];
            if (value - first < count)
                return code.symbols[index + value - first];
            index += count;
            first = (first + count) << 1;
            value <<= 1;
            if (error_seen)
                return -1;
        }
        return -1;
    }

    // Output

    void put(u8 byte)
    {
        // When a flush fails, out_count stays at window_size, and another put would write past the
        // window. Every loop that calls put must therefore test error_seen before the next byte.
        window[out_count++] = byte;
        if (out_count == window_size)
            rd_gzip_flush_window();
    }

    int copy(u32 length, u32 distance)
    {
        // A distance that reaches before the first byte would copy what the window held before.
        if (distance > bytes_out + out_count)
            return inflate_bad_data;
        // Copying bytewise lets source and target overlap: distance 1 and length 5 repeat the last
        // byte five times. The mask wraps the index around the window, so out_count 10 with
        // distance 20 reads index 32758. The largest distance, 32768, reads the very byte that put
        // is about to replace.
        while (length-- && !error_seen)
            put(window[(out_count - distance) & (window_size - 1)]);
        return error_seen ? inflate_stopped : inflate_ok;
    }

    // Blocks

    int stored_block()
    {
        // Drops the rest of the current byte, since the length of a stored block starts on a byte
        // boundary.
        bits(bit_count & 7);
        u32 length = bits(16);
        u32 complement = bits(16);
        if (length != (~complement & 0xffff))
            return inflate_bad_data;
        while (length-- && !error_seen)
            put(bits(8));
        return error_seen ? inflate_stopped : inflate_ok;
    }

    int coded_block(const huffman& literals, const huffman& distances)
    {
        for (;;) {
            int symbol = decode(literals);
            if (error_seen)
                return inflate_stopped;
            if (symbol < 0)
                return inflate_bad_data;
            if (symbol < int(end_of_block)) {
                put(symbol);
                continue;
            }
            if (symbol == int(end_of_block))
                return inflate_ok;
            // Symbol 265 gives length code 8, with base 11 and one extra bit, so a length of 11 or
            // 12. Symbols 286 and 287 give 29 and 30, which are beyond the table and are refused
            // below.
            unsigned length_code = symbol - end_of_block - 1;
            if (length_code >= sizeof length_base / sizeof length_base[0])
                return inflate_bad_data;
            u32 length = length_base[length_code] + bits(length_extra[length_code]);
            int distance_code = decode(distances);
            if (error_seen)
                return inflate_stopped;
            if (distance_code < 0 || distance_code >= int(sizeof distance_base / sizeof distance_base[0]))
                return inflate_bad_data;
            u32 distance = distance_base[distance_code] + bits(distance_extra[distance_code]);
            if (int result = copy(length, distance))
                return result;
        }
    }

    int fixed_block(block_tables& tables)
    {
        u8* lengths = tables.lengths;
        // All 288 lengths are needed, although the last two symbols are invalid: they count among
        // the 8-bit codes, and without them the 9-bit codes would start at other values.
        for (unsigned symbol = 0; symbol < literal_codes; symbol++)
            lengths[symbol] = symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
        build(tables.literals, lengths, literal_codes);
        // Thirty codes of five bits: incomplete, and valid, since 30 and 31 never occur.
        memset(lengths, 5, 30);
        build(tables.distances, lengths, 30);
        return coded_block(tables.literals, tables.distances);
    }

    int read_code_lengths(block_tables& tables, unsigned wanted)
    {
        u8* lengths = tables.lengths;
        for (unsigned got = 0; got < wanted;) {
            int symbol = decode(tables.distances); // the code-length code is kept here meanwhile
            if (error_seen)
                return inflate_stopped;
            if (symbol < 0)
                return inflate_bad_data;
            if (symbol < 16) {
                lengths[got++] = symbol;
                continue;
            }
            u8 repeated = 0;
            u32 times;
            if (symbol == 16) {
                // Symbol 16 repeats the previous length 3 to 6 times, 17 gives 3 to 10 zeros, and
                // 18 gives 11 to 138 zeros. A repeat may run from the literal lengths into the
                // distance lengths.
                if (got == 0)
                    return inflate_bad_data; // nothing to repeat
                repeated = lengths[got - 1];
                times = 3 + bits(2);
            } else if (symbol == 17) {
                times = 3 + bits(3);
            } else {
                times = 11 + bits(7);
            }
            // Checked before anything is stored, so a repeat cannot run past the wanted lengths.
            // Those are at most 286 + 30 = 316, which fits the 320 places.
            if (got + times > wanted)
                return inflate_bad_data;
            while (times--)
                lengths[got++] = repeated;
        }
        return inflate_ok;
    }

    int dynamic_block(block_tables& tables)
    {
        unsigned literal_count = bits(5) + 257;
        unsigned distance_count = bits(5) + 1;
        unsigned length_count = bits(4) + 4;
        if (literal_count > 286 || distance_count > 30)
            return inflate_bad_data;

        u8* lengths = tables.lengths;
        memset(lengths, 0, sizeof tables.lengths);
        // The stream sends these lengths in a fixed order and may leave off the tail. Those left
        // off keep the 0 from the memset, meaning that the symbol is unused.
        for (unsigned i = 0; i < length_count; i++)
            lengths[code_length_order[i]] = bits(3);
        if (error_seen)
            return inflate_stopped;
        code_set lengths_code = build(tables.distances, lengths, 19);
        if (lengths_code == code_set::oversubscribed)
            return inflate_bad_block;
        if (lengths_code == code_set::incomplete)
            return inflate_bad_data;

        memset(lengths, 0, sizeof tables.lengths);
        if (int result = read_code_lengths(tables, literal_count + distance_count))
            return result;

        code_set literals = build(tables.literals, lengths, literal_count);
        if (literals == code_set::oversubscribed)
            return inflate_bad_block;
        if (literals == code_set::incomplete) {
            printk(" incomplete literal tree\n");
            return inflate_bad_data;
        }
        const u8* distance_lengths = lengths + literal_count;
        code_set distances = build(tables.distances, distance_lengths, distance_count);
        if (distances == code_set::oversubscribed)
            return inflate_bad_block;
        if (distances == code_set::incomplete && !is_allowed_incomplete(tables.distances)) {
            printk(" incomplete distance tree\n");
            return inflate_bad_data;
        }
        return coded_block(tables.literals, tables.distances);
    }

    // A stream without back-references may have no distance codes, or just one, of one bit.
    static bool is_allowed_incomplete(const huffman& code)
    {
        unsigned total = 0;
        for (unsigned length = 1; length <= max_code_bits; length++)
            // NOLINTNEXTLINE(clang-analyzer-core.uninitialized.Assign): `build` filled the counts
            total += code.counts[length];
        return total == 0 || (total == 1 && code.counts[1] == 1);
    }

    static code_set build(huffman& code, const u8* lengths, unsigned count)
    {
        memset(code.counts, 0, sizeof code.counts);
        for (unsigned symbol = 0; symbol < count; symbol++)
            code.counts[lengths[symbol]]++;
        code.counts[0] = 0;

        // left counts the codes still free at each length, doubling with every further bit.
        // Lengths 1, 2, 2 give 1, then 0: complete. Lengths 1, 1, 1 give 2 - 3 = -1:
        // over-subscribed. A single code of length 1 leaves some free to the end: incomplete.
        int left = 1;
        for (unsigned length = 1; length <= max_code_bits; length++) {
            left = (left << 1) - code.counts[length];
            if (left < 0)
                return code_set::oversubscribed;
        }
        u16 offsets[max_code_bits + 1];
        // offsets[n] is where the symbols of length n begin. Lengths 2, 1, 2 for symbols 0, 1, 2
        // give offsets 0 and 1, and the symbols are stored as 1, 0, 2. Going through them in
        // rising order keeps equal lengths sorted, as decode expects.
        offsets[1] = 0;
        for (unsigned length = 1; length < max_code_bits; length++)
            offsets[length + 1] = offsets[length] + code.counts[length];
        for (unsigned symbol = 0; symbol < count; symbol++) {
            if (lengths[symbol])
                code.symbols[offsets[lengths[symbol]]++] = symbol;
        }
        return left ? code_set::incomplete : code_set::complete;
    }

    int inflate_stream()
    {
        out_count = 0;
        bit_buffer = 0;
        bit_count = 0;
        for (bool last = false; !last;) {
            last = bits(1);
            unsigned type = bits(2);
            if (error_seen)
                return inflate_stopped;
            int result;
            if (type == 0) {
                result = stored_block();
            } else if (type == 3) {
                result = inflate_bad_block;
            } else {
                auto* tables = static_cast<block_tables*>(kmalloc(sizeof(block_tables), MEM_KERNEL));
                if (!tables)
                    return inflate_no_memory;
                result = type == 1 ? fixed_block(*tables) : dynamic_block(*tables);
                kfree(tables);
            }
            if (result)
                return result;
        }
        // The trailer begins at the next whole byte.
        while (bit_count >= 8 && in_pos > 0) {
            in_pos--;
            bit_count -= 8;
        }
        // Writes out the last, partly filled window. Without this, bytes_out and crc would lack
        // its bytes when gunzip_member compares them with the trailer.
        rd_gzip_flush_window();
        return error_seen ? inflate_stopped : inflate_ok;
    }

    // The member

    u32 little_endian_word()
    {
        u32 value = 0;
        for (int i = 0; i < 4; i++)
            value |= u32(next_byte()) << (8 * i);
        return value;
    }

    void skip_text()
    {
        while (next_byte() != 0 && !error_seen) {
        }
    }

    int fail(const char* text)
    {
        rd_gzip_error(text);
        return -1;
    }

    int gunzip_member()
    {
        constexpr u8 flag_multi_part = 0x02, flag_extra = 0x04, flag_name = 0x08, flag_comment = 0x10;
        constexpr u8 flag_encrypted = 0x20, flags_reserved = 0xc0;
        u8 magic0 = next_byte();
        u8 magic1 = next_byte();
        if (magic0 != 0x1f || (magic1 != 0x8b && magic1 != 0x9e))
            return fail("bad gzip magic numbers");
        if (next_byte() != 8)
            return fail("internal error, invalid method");
        u8 flags = next_byte();
        if (flags & flag_encrypted)
            return fail("Input is encrypted\n");
        if (flags & flag_multi_part)
            return fail("Multi part input\n");
        if (flags & flags_reserved)
            return fail("Input has invalid flags\n");
        for (int i = 0; i < 6; i++) // time, extra flags and system
            next_byte();
        // The optional fields come in this order, each present only if its flag is set. The length
        // is little-endian, so the bytes 0x05, 0x01 mean 261 bytes to skip.
        if (flags & flag_extra) {
            u32 length = next_byte();
            length |= u32(next_byte()) << 8;
            while (length-- && !error_seen)
                next_byte();
        }
        if (flags & flag_name)
            skip_text();
        if (flags & flag_comment)
            skip_text();
        if (error_seen)
            return -1;

        int result = inflate_stream();
        // A read or write failure has already printed its message, so it is sorted out before the
        // result codes are turned into messages.
        if (error_seen)
            return -1;
        if (result == inflate_bad_data)
            return fail("invalid compressed format (err=1)");
        if (result == inflate_bad_block)
            return fail("invalid compressed format (err=2)");
        if (result == inflate_no_memory)
            return fail("out of memory");
        if (result)
            return fail("invalid compressed format (other)");

        u32 stored_crc = little_endian_word();
        u32 stored_length = little_endian_word();
        if (error_seen)
            return -1;
        // crc started as all ones and is inverted here at the end. The stored length is modulo
        // 2^32, and bytes_out wraps in the same way. A mismatch shows only after the output was
        // written, so -1 does not mean an untouched destination.
        if (stored_crc != (crc ^ 0xffffffff))
            return fail("crc error");
        if (stored_length != bytes_out)
            return fail("length error");
        return 0;
    }
};

} // namespace

int rd_gunzip_image(file& source, file& destination)
{
    // The zeroed memory matters: in_count and in_pos of 0 make the first next_byte fill the
    // buffer, and error_seen and bytes_out start clear.
    auto* state = static_cast<decoder*>(kmalloc_zeroed(sizeof(decoder), MEM_KERNEL));
    if (!state) {
        printk(KERN_ERR "RAMDISK: Couldn't allocate gzip buffer\n");
        return -1;
    }
    // Scope exits run in reverse order, so the state is freed last. It has to be, because the
    // other two find their buffers through it.
    scope_exit free_state([&] { kfree(state); });
    decoder& d = *state;
    d.source = &source;
    d.destination = &destination;
    d.crc = 0xffffffff;
    d.input = static_cast<u8*>(kmalloc(input_size, MEM_KERNEL));
    if (!d.input) {
        printk(KERN_ERR "RAMDISK: Couldn't allocate gzip buffer\n");
        return -1;
    }
    scope_exit free_input([&] { kfree(d.input); });
    d.window = static_cast<u8*>(kmalloc(window_size, MEM_KERNEL));
    if (!d.window) {
        printk(KERN_ERR "RAMDISK: Couldn't allocate gzip window\n");
        return -1;
    }
    scope_exit free_window([&] { kfree(d.window); });
    d.build_crc_table();
    return d.gunzip_member();
}
