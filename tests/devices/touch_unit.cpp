// The board's touch-panel unit alone, driven through its registers as a driver would.
#include <support/unit_alone.h>

namespace {

using namespace board;
using namespace std::chrono_literals;

// The registers, by offset: the clock mask of the system unit, then the panel's own.
enum : u32 {
    clock_mask = 0x60,
    control = 0x122,
    interrupt_status = 0x124,
    interval = 0x126,
    stable_time = 0x128,
    first_page = 0x2a0, // two pages of four buffers
    first_analog = 0x2bc,
};

constexpr u32 buffer(unsigned page, unsigned index)
{
    return first_page + 8 * page + 2 * index;
}

constexpr u16 pen_change = 1 << 0, page0_full = 1 << 3, page1_full = 1 << 4, sample_lost = 1 << 15;
constexpr u16 pen_is_down = 1 << 13;
constexpr u16 scan_running = 0x326, scan_stopped = 0x322; // they differ in the scan bit, 2

class touch_alone : public unit_alone {
protected:
    // Samples every 300 us, the first 90 us after the scan starts.
    void start_scan()
    {
        write(clock_mask, 1);
        write(interval, 10);
        write(stable_time, 3);
        write(control, scan_running);
    }
};

TEST_F(touch_alone,
       rewriting_the_control_value_keeps_the_scan_and_a_lost_sample_is_reported_until_both_pages_are_read)
{
    start_scan();
    handheld.touch.pen_down({{1, 2, 3, 4}, 5});
    EXPECT_TRUE(read(control) & pen_is_down);
    EXPECT_EQ(read(interrupt_status), pen_change); // it went down
    write(interrupt_status, pen_change);

    // Rewritten every 50 us, the control value never holds the first sample back.
    for (int i = 0; i < 2; i++) {
        pass(50us);
        write(control, scan_running);
    }
    EXPECT_EQ(read(interrupt_status), page0_full);
    EXPECT_EQ(read(buffer(0, 1)), 2);
    EXPECT_EQ(read(first_analog), 5);

    // Nobody reads: page 1 fills, then a sample finds page 0 still full and is lost.
    handheld.touch.move({{6, 7, 8, 9}, 10});
    pass(300us);
    EXPECT_EQ(read(interrupt_status), page0_full | page1_full);
    EXPECT_EQ(read(buffer(1, 3)), 9);
    pass(300us);
    EXPECT_EQ(read(interrupt_status), page0_full | page1_full | sample_lost);
    write(interrupt_status, page0_full);
    EXPECT_EQ(read(interrupt_status), page1_full | sample_lost);
    write(interrupt_status, page1_full);
    EXPECT_EQ(read(interrupt_status), 0);

    // A scan stopped and started again begins with page 0 after the stable time.
    write(control, scan_stopped);
    pass(1ms);
    EXPECT_EQ(read(interrupt_status), 0);
    write(control, scan_running);
    pass(100us);
    EXPECT_EQ(read(interrupt_status), page0_full);

    handheld.touch.pen_up();
    EXPECT_FALSE(read(control) & pen_is_down);
    EXPECT_EQ(read(interrupt_status), page0_full | pen_change);
}

} // namespace
