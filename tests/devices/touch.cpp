// The touch panel, with pen strokes drawn on the board's panel unit.
#include <support/scenario.h>

namespace {

using namespace std::chrono_literals;

class touch : public scenario {
protected:
    touch_unit& panel() { return handheld().touch; }
};

TEST_F(touch, a_stroke_gives_pen_records_and_samples_and_a_held_pen_overflows_the_ring)
{
    boot_guest_as_init("devices", "touch");
    ASSERT_TRUE(run_until_note("stroke phase", 30s)) << report();

    // Samples come 480 us after the pen lands and then every 9.99 ms: two at the first point, three at
    // the second.
    const touch_unit::contact first{{100, 200, 300, 400}, 50}, second{{110, 210, 310, 410}, 60};
    duration start = now();
    at(start + 10ms, [&] { panel().pen_down(first); });
    at(start + 25ms, [&] { panel().move(second); });
    at(start + 56ms, [&] { panel().pen_up(); });

    ASSERT_TRUE(run_until_note("restart phase", 30s)) << report();
    start = now();
    at(start + 10ms, [&] { panel().pen_down(first); });
    at(start + 12ms, [&] { panel().make_scan_problem(); });
    at(start + 15ms, [&] { panel().pen_up(); });

    ASSERT_TRUE(run_until_note("overflow phase", 30s)) << report();
    start = now();
    at(start + 10ms, [&] { panel().pen_down(first); });
    at(start + 150ms, [&] { panel().pen_up(); });

    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_EQ(checks().done(), 0) << report();
    EXPECT_FALSE(panel().pen());
}

} // namespace
