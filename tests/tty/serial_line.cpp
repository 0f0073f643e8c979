// The serial line as the far end sees it: typing, line faults, breaks, carrier loss, and a megabyte each
// way under both kinds of flow control.
#include <support/scenario.h>

namespace {

using line_error = serial_unit::line_error;
using line_input = serial_unit::input;

class serial_line : public scenario {
protected:
    // Boots with the guest as init, running one of its parts, and waits until it is listening.
    void start(std::string_view part, std::string_view flow = "rts")
    {
        ext2_volume root = bare_root();
        root.add_program("/sbin/init", guest_program("tty", "serial_line"));
        use_disk(drive_slot::hdc, root);
        boot(kernel_image(), std::string(part) + " " + std::string(flow));
        ASSERT_TRUE(run_until_output("ready", 30s)) << report();
    }

    serial_unit& line() { return handheld().serial; }

    void finish(duration limit = 30s)
    {
        ASSERT_TRUE(run_until_checks_done(limit)) << report();
        EXPECT_EQ(checks().done(), 0);
        run_for(100ms); // for the last output to cross the line
        EXPECT_EQ(log().find("tty->count"), std::string::npos) << log();
        EXPECT_EQ(log().find("release_dev:"), std::string::npos) << log();
        EXPECT_EQ(log().find("rs_close: bad"), std::string::npos) << log();
    }
};

TEST_F(serial_line, edits_a_line_and_echoes_it)
{
    start("edit");
    // ERASE takes the c back; KILL takes a whole line; ^D sends a line without its end, then end of file.
    type("abc\x7f"
         "d\r");
    type("junk\x15xyz\x04\x04");
    finish();
    EXPECT_NE(output().find("abc\b \bd\r\n"), std::string::npos) << output();
    EXPECT_NE(output().find("done\r\n"), std::string::npos);
}

TEST_F(serial_line, marks_and_counts_line_faults)
{
    start("errors");
    type("a");
    line().send('b', line_error::parity);
    line().send('c', line_error::framing);
    line().send(0, line_error::line_break);
    line().send(std::string_view("\xffz", 2));
    ASSERT_TRUE(run_until_output("again", 10s)) << report();
    line().send('x', line_error::parity);
    line().send('y', line_error::framing);
    line().send(0, line_error::line_break);
    type("q");
    finish();
}

TEST_F(serial_line, a_break_interrupts_the_foreground)
{
    start("break");
    type("partial line");
    run_for(100ms);
    line().send(0, line_error::line_break);
    finish();
}

// The rate and frame that the far end finds after each setting, and the modem lines after a close.
TEST_F(serial_line, programs_the_rates_and_frames_asked_for)
{
    start("settings");
    ASSERT_TRUE(run_until_output("ready\r\n", 5s));
    struct seen {
        u32 baud;
        u8 frame;
    };
    std::vector<seen> lines;
    line().on_transmit = [&](u8 byte) {
        if (byte == '\n')
            lines.push_back({line().baud(), line().line_control()});
    };
    finish();
    const seen expected[] = {
        {9600, 0x13}, {115200, 0x13}, {134, 0x13},   {1200, 0x13},
        {1200, 0x13}, {115200, 0x13}, {38400, 0x13}, {9600, 0x0e},
    };
    ASSERT_GE(lines.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); i++) {
        EXPECT_EQ(lines[i].baud, expected[i].baud) << "step " << i;
        EXPECT_EQ(lines[i].frame, expected[i].frame) << "step " << i;
    }
    EXPECT_FALSE(line().is_up(serial_unit::output::dtr));
    EXPECT_FALSE(line().is_up(serial_unit::output::rts));
}

TEST_F(serial_line, the_callout_device_takes_turns_with_the_line)
{
    start("callout");
    finish();
    EXPECT_NE(log().find("used obsolete /dev/cua/0"), std::string::npos) << log();
}

TEST_F(serial_line, waits_for_the_modem_lines_named)
{
    start("modem");
    run_for(50ms);
    line().set(line_input::dsr, false);
    run_for(50ms);
    line().set(line_input::dsr, true);
    run_for(50ms);
    EXPECT_FALSE(checks().done().has_value());
    line().set(line_input::cts, false);
    finish();
}

TEST_F(serial_line, a_break_can_be_the_attention_key)
{
    start("sak");
    run_for(50ms);
    line().send(0, line_error::line_break);
    finish();
    EXPECT_NE(output().find("done\r\n"), std::string::npos);
}

TEST_F(serial_line, losing_the_carrier_hangs_up)
{
    start("carrier");
    line().set(line_input::carrier, false);
    run_for(50ms);
    line().set(line_input::carrier, true);
    finish();
}

TEST_F(serial_line, overruns_at_the_highest_rate)
{
    hardware.cpu.instruction_time = 400ns; // a processor too slow for the line
    start("burst");
    run_for(100ms);
    line().send(std::string(65536, 'x'));
    finish(120s);
    EXPECT_NE(log().find("tts/0: "), std::string::npos);
    EXPECT_NE(log().find(" input overrun(s)"), std::string::npos) << log();
}

constexpr size_t megabyte = 1 << 20;

u8 pattern(size_t at)
{
    return static_cast<u8>(at * 7 + at / 251);
}

constexpr u8 stop_char = 0x13, start_char = 0x11;

class megabyte_each_way : public serial_line, public ::testing::WithParamInterface<const char*> {
protected:
    bool by_xon() const { return std::string_view(GetParam()) == "xon"; }
};

// The far end offers the pattern as fast as the line goes; under XON/XOFF it keeps only a few bytes in
// flight, so that a stop is heeded within them.
TEST_P(megabyte_each_way, to_a_slow_reader)
{
    start("drain", GetParam());
    bool stopped = false;
    size_t stops = 0;
    line().on_transmit = [&](u8 byte) {
        if (byte == stop_char) {
            stopped = true;
            stops++;
        } else if (byte == start_char) {
            stopped = false;
        }
    };
    size_t offered = 0;
    size_t rts_drops = 0;
    bool rts_was_up = true;
    auto feed = [&] {
        bool rts_up = line().is_up(serial_unit::output::rts);
        rts_drops += rts_was_up && !rts_up;
        rts_was_up = rts_up;
        constexpr size_t in_flight = 8;
        while (offered < megabyte && (!by_xon() || (!stopped && line().unsent() < in_flight))) {
            size_t n = std::min<size_t>(by_xon() ? in_flight - line().unsent() : 4096, megabyte - offered);
            std::string chunk(n, '\0');
            for (size_t i = 0; i < n; i++)
                chunk[i] = static_cast<char>(pattern(offered + i));
            line().send(chunk);
            offered += n;
            if (!by_xon())
                break;
        }
        return checks().done().has_value();
    };
    ASSERT_TRUE(run_until(feed, 600s)) << report();
    EXPECT_EQ(checks().done(), 0);
    EXPECT_EQ(offered, megabyte);
    EXPECT_GT(by_xon() ? stops : rts_drops, 0u);
}

// The far end reads slowly and holds the line back, by CTS or by XOFF, whenever its backlog grows.
TEST_P(megabyte_each_way, from_a_fast_writer)
{
    start("flood", GetParam());
    std::string received;
    size_t backlog = 0;
    bool holding = false;
    size_t holds = 0;
    line().on_transmit = [&](u8 byte) {
        received += static_cast<char>(byte);
        backlog++;
    };
    received.clear();
    auto consume = [&] {
        backlog -= std::min<size_t>(backlog, 4);
        if (!holding && backlog > 64) {
            holding = true;
            holds++;
            by_xon() ? line().send(std::string_view("\x13", 1)) : line().set(line_input::cts, false);
        } else if (holding && backlog < 16) {
            holding = false;
            by_xon() ? line().send(std::string_view("\x11", 1)) : line().set(line_input::cts, true);
        }
        return checks().done().has_value();
    };
    ASSERT_TRUE(run_until(consume, 600s)) << report();
    EXPECT_EQ(checks().done(), 0);
    EXPECT_GT(holds, 0u);
    size_t start_at = received.find(static_cast<char>(pattern(0)));
    ASSERT_EQ(received.size() - start_at, megabyte);
    size_t wrong = 0;
    for (size_t i = 0; i < megabyte; i++)
        wrong += static_cast<u8>(received[start_at + i]) != pattern(i);
    EXPECT_EQ(wrong, 0u);
}

INSTANTIATE_TEST_SUITE_P(flow, megabyte_each_way, ::testing::Values("rts", "xon"));

} // namespace
