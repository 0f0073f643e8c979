// The board's touch-panel unit alone, driven through its registers as a driver would.
#include <support/unit_alone.h>

namespace {

using namespace board;
using namespace std::chrono_literals;

constexpr u16 page0_full = 1 << 3, page1_full = 1 << 4, sample_lost = 1 << 15;

class touch_alone : public unit_alone {
protected:
    // Samples every 300 us, the first 90 us after the scan starts.
    void start_scan()
    {
        write(0x60, 1);
        write(0x126, 10);
        write(0x128, 3);
        write(0x122, 0x326);
    }
};

TEST_F(touch_alone,
       rewriting_the_control_value_keeps_the_scan_and_a_lost_sample_is_reported_until_both_pages_are_read)
{
    start_scan();
    handheld.touch.pen_down({{1, 2, 3, 4}, 5});
    EXPECT_TRUE(read(0x122) & 0x2000);
    EXPECT_EQ(read(0x124), 1); // the pen went down
    write(0x124, 1);

    // Rewritten every 50 us, the control value never holds the first sample back.
    for (int i = 0; i < 2; i++) {
        pass(50us);
        write(0x122, 0x326);
    }
    EXPECT_EQ(read(0x124), page0_full);
    EXPECT_EQ(read(0x2a2), 2);
    EXPECT_EQ(read(0x2bc), 5);

    // Nobody reads: page 1 fills, then a sample finds page 0 still full and is lost.
    handheld.touch.move({{6, 7, 8, 9}, 10});
    pass(300us);
    EXPECT_EQ(read(0x124), page0_full | page1_full);
    EXPECT_EQ(read(0x2ae), 9);
    pass(300us);
    EXPECT_EQ(read(0x124), page0_full | page1_full | sample_lost);
    write(0x124, page0_full);
    EXPECT_EQ(read(0x124), page1_full | sample_lost);
    write(0x124, page1_full);
    EXPECT_EQ(read(0x124), 0);

    // A scan stopped and started again begins with page 0 after the stable time.
    write(0x122, 0x322);
    pass(1ms);
    EXPECT_EQ(read(0x124), 0);
    write(0x122, 0x326);
    pass(100us);
    EXPECT_EQ(read(0x124), page0_full);

    handheld.touch.pen_up();
    EXPECT_FALSE(read(0x122) & 0x2000);
    EXPECT_EQ(read(0x124), page0_full | 1);
}

} // namespace
