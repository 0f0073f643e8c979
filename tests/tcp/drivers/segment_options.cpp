// The options of received segments, as a table of option bytes and what the parser makes of them, and
// the header-prediction word.
#include <kavro/core/initcall.h>
#include <kavro/net/ipv4/tcp.h>
#include <support/check.h>

namespace {

// Picks the call under test: full and plain both go to tcp_parse_options, differing in its last
// argument, while stamped goes to tcp_parse_timestamp.
enum class parse { full, plain, stamped };

// A row names just the fields its options should set. The rest default to zero and are still
// compared, so an option that is wrongly accepted fails the row.
struct expected {
    u16 mss_clamp = 0;
    u8 wscale_ok = 0;
    u8 snd_wscale = 0;
    u8 sack_ok = 0;
    u8 saw_tstamp = 0;
    // The timestamp's value field, high byte first: 0, 0, 1, 2 gives 0x102. The echoed value after
    // it is not compared.
    u32 tsval = 0;
};

struct option_case {
    const char* name;
    u8 flags;
    u8 bytes[20];
    // Given explicitly because the unused tail of bytes is zero too, and zero is itself an option
    // kind.
    u8 length; // of the option bytes, a multiple of four
    parse how;
    // 0 sets no limit, so an offered 1460 stands; 1000 lowers it to 1000.
    u16 user_mss;
    expected result;
};

constexpr u8 syn = tcp_flag::syn;
constexpr u8 ack = tcp_flag::ack;

// An option is a kind, a length that counts the kind and length bytes too, then data; kinds 0 and
// 1 are single bytes. So 2, 4, 5, 0xb4 is an MSS of 5 * 256 + 180 = 1460. In the wrong-length row,
// 2 with length 5 covers five bytes, a 1 pads, and 3, 3, 7 is still found.
const option_case cases[] = {
    {"MSS", syn, {2, 4, 5, 0xb4}, 4, parse::full, 0, {.mss_clamp = 1460}},
    {"MSS lowered to the user's", syn, {2, 4, 5, 0xb4}, 4, parse::full, 1000, {.mss_clamp = 1000}},
    {"MSS of 0", syn, {2, 4, 0, 0}, 4, parse::full, 0, {}},
    {"MSS without SYN", ack, {2, 4, 5, 0xb4}, 4, parse::full, 0, {}},
    {"window scale", syn, {1, 3, 3, 7}, 4, parse::full, 0, {.wscale_ok = 1, .snd_wscale = 7}},
    {"window scale above 14", syn, {1, 3, 3, 15}, 4, parse::full, 0, {.wscale_ok = 1, .snd_wscale = 14}},
    {"window scale without SYN", ack, {1, 3, 3, 7}, 4, parse::full, 0, {}},
    {"SACK permitted", syn, {1, 1, 4, 2}, 4, parse::full, 0, {.sack_ok = 1}},
    {"SACK permitted without SYN", ack, {1, 1, 4, 2}, 4, parse::full, 0, {}},
    {"timestamps",
     ack,
     {1, 1, 8, 10, 0, 0, 1, 2, 0, 0, 0, 9},
     12,
     parse::full,
     0,
     {.saw_tstamp = 1, .tsval = 0x102}},
    {"all of them",
     syn,
     {2, 4, 2, 0, 4, 2, 8, 10, 0, 0, 0, 5, 0, 0, 0, 0, 1, 3, 3, 2},
     20,
     parse::full,
     0,
     {.mss_clamp = 512, .wscale_ok = 1, .snd_wscale = 2, .sack_ok = 1, .saw_tstamp = 1, .tsval = 5}},
    {"a plain parse takes only the MSS",
     syn,
     {2, 4, 2, 0, 4, 2, 8, 10, 0, 0, 0, 5, 0, 0, 0, 0, 1, 3, 3, 2},
     20,
     parse::plain,
     0,
     {.mss_clamp = 512}},
    {"a stamped parse takes the timestamp too",
     syn,
     {2, 4, 2, 0, 4, 2, 8, 10, 0, 0, 0, 5, 0, 0, 0, 0, 1, 3, 3, 2},
     20,
     parse::stamped,
     0,
     {.mss_clamp = 512, .saw_tstamp = 1, .tsval = 5}},
    {"the end kind stops", syn, {0, 0, 0, 0, 2, 4, 5, 0xb4}, 8, parse::full, 0, {}},
    {"a length of 1 stops, what came before stays",
     syn,
     {2, 4, 1, 0, 3, 1, 3, 7},
     8,
     parse::full,
     0,
     {.mss_clamp = 256}},
    {"a length of 0 stops", syn, {3, 0, 2, 4, 5, 0xb4, 0, 0}, 8, parse::full, 0, {}},
    {"a length beyond the header stops", syn, {1, 1, 2, 9}, 4, parse::full, 0, {}},
    {"a kind in the last byte stops", syn, {1, 1, 1, 2}, 4, parse::full, 0, {}},
    {"a known kind of the wrong length is skipped",
     syn,
     {2, 5, 5, 0xb4, 0, 1, 3, 3, 7, 0, 0, 0},
     12,
     parse::full,
     0,
     {.wscale_ok = 1, .snd_wscale = 7}},
    {"a short timestamp is skipped", ack, {8, 6, 0, 0, 0, 9, 1, 1}, 8, parse::full, 0, {}},
    {"an unknown kind is stepped over",
     syn,
     {30, 4, 0xff, 0xff, 2, 4, 1, 0},
     8,
     parse::full,
     0,
     {.mss_clamp = 256}},
};

// The options must directly follow the header, since the parsers are handed the header alone and
// find the options behind it.
struct segment {
    tcp_header header;
    u8 options[40];
};

void parses_options()
{
    for (const option_case& c : cases) {
        NOTE(c.name);
        static segment s;
        s = {};
        s.header.flags = c.flags;
        s.header.set_length(sizeof(tcp_header) + c.length);
        __builtin_memcpy(s.options, c.bytes, c.length);
        // Bytes past the header must never be read: they would change the outcome.
        __builtin_memset(s.options + c.length, TCPOPT_NOP, sizeof s.options - c.length);
        static tcp_protinfo tp;
        // Built afresh for each row, because the static object would otherwise carry one row's
        // results into the next.
        construct<tcp_protinfo>(&tp);
        tp.user_mss = c.user_mss;
        // Starts set, so a row that expects 0 shows that the parse clears it.
        tp.saw_tstamp = 1;
        if (c.how == parse::stamped)
            tcp_parse_timestamp(s.header, tp);
        else
            tcp_parse_options(nullptr, s.header, tp, c.how == parse::plain);
        CHECK_EQ(tp.mss_clamp, c.result.mss_clamp);
        CHECK_EQ(tp.wscale_ok, c.result.wscale_ok);
        CHECK_EQ(tp.snd_wscale, c.result.snd_wscale);
        CHECK_EQ(tp.sack_ok, c.result.sack_ok);
        CHECK_EQ(tp.saw_tstamp, c.result.saw_tstamp);
        CHECK_EQ(tp.rcv_tsval, c.result.tsval);
    }
}

// Sets up a connection and a header that agree, then varies one thing at a time to see which
// differences the prediction word ignores and which break the match.
void predicts_headers()
{
    static tcp_protinfo tp;
    construct<tcp_protinfo>(&tp);
    tp.tcp_header_len = 32;
    // The header carries the window scaled down: 0x20000 >> 2 is the 0x8000 stored below, so the
    // window never causes a mismatch here.
    tp.snd_wnd = 0x20000;
    tp.snd_wscale = 2;
    tcp_fast_path_on(tp);
    tcp_header header = {};
    header.set_length(32);
    header.window = 0x8000;
    const struct {
        u8 flags;
        u8 reserved;
        bool matches;
    } rows[] = {
        {ack, 0, true},
        {ack | tcp_flag::psh, 0, true},
        {ack, 0x0f, true},
        {ack | 0xc0, 0, true},
        {ack | tcp_flag::urg, 0, false},
        {ack | tcp_flag::fin, 0, false},
        {tcp_flag::psh, 0, false},
    };
    for (const auto& row : rows) {
        NOTE("flags", row.flags);
        header.flags = row.flags;
        // The header length in words sits in the high four bits: 32 / 4 << 4 is 0x80, and reserved
        // bits of 0x0f make it 0x8f.
        header.offset_byte = u8(32 / 4 << 4 | row.reserved);
        CHECK_EQ(tcp_prediction_word_of(header) == tp.pred_flags, row.matches);
    }
    header.offset_byte = 5 << 4;
    // The last row left PSH without ACK, which mismatches by itself; with ACK back, the length is
    // the sole difference.
    header.flags = ack;
    CHECK(!(tcp_prediction_word_of(header) == tp.pred_flags)); // another header length
}

void run_option_checks()
{
    parses_options();
    predicts_headers();
    checks_done();
}
INITCALL(run_option_checks);

} // namespace
