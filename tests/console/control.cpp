// The console requests, run by a guest: modes and state, the release handshake of a console switch, and
// hostile sizes and colour maps from a user without privilege; the kernel survives them and the panel
// still shows the first console afterwards.
#include <support/scenario.h>
#include <support/sleeping_allocations.h>

namespace {

using namespace harness;

TEST_F(scenario, console_requests_switching_and_hostile_callers)
{
    boot_guest_as_init("console", "control");
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_GT(checks().passed(), 50u);
    // Video memory holds 256 KB; the registers behind it were not written by the text drawn far out.
    EXPECT_EQ(log().find("Oops"), std::string::npos) << log();
}

} // namespace

namespace {

TEST_F(scenario, selection_and_paste)
{
    boot_guest_as_init("console", "selection");
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_GT(checks().passed(), 20u);
}

} // namespace

namespace {

// The timer's bottom half echoes a console's input whenever a tick comes; no tick may find a console
// half resized, pointing at its new cells with the cursor of its old size. Only the console's cells hold
// its echoes, so the memory after its buffer holds none of them: the echoed cells are the report's
// characters on the default attribute.
TEST_F(scenario, consoles_resized_while_a_timer_echoes_into_them)
{
    boot_guest_as_init("console", "resize_echo");
    sleeping_allocation_watch watch(*this);
    ASSERT_TRUE(run_until_note("sizes begin", 60s)) << report();
    watch.armed = true;
    ASSERT_TRUE(run_until_note("shrunk", 120s)) << report();
    watch.armed = false;
    for (const std::string& found : watch.found())
        ADD_FAILURE() << found;
    constexpr u32 screen_buffer_at = 20; // in the console's record
    u32 buffer = view().read<u32>(view().read<u32>("vc_state_table") + screen_buffer_at);
    constexpr u32 buffer_bytes = 8 * 32 * 2, looked_at = 4096;
    std::string after = view().read_bytes(buffer + buffer_bytes, looked_at);
    const char echoed[] = {'^', 0x07, '[', 0x07, '[', 0x07};
    EXPECT_EQ(after.find(std::string_view(echoed, sizeof echoed)), std::string::npos)
        << "an echo landed past the buffer at " << std::hex << buffer;
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_GT(checks().passed(), 8000u);
    EXPECT_EQ(log().find("Oops"), std::string::npos) << log();
}

} // namespace

namespace {

// A font of another height resizes the console it is loaded on, and one of another glyph count rewrites
// its cells; the timer's echo may come at any point of either. Nothing on the way sleeps where no sleep
// is allowed, and no echo is lost or left with the attribute bits of the other layout. A font whose
// console finds no memory for its new size is refused, and the console keeps the font it had.
TEST_F(scenario, fonts_changed_while_a_timer_echoes_into_the_console)
{
    boot_guest_as_init("console", "resize_echo", kernel_image(), "fonts");
    sleeping_allocation_watch watch(*this);
    ASSERT_TRUE(run_until_note("fonts begin", 60s)) << report();
    watch.armed = true;
    ASSERT_TRUE(run_until_note("fonts end", 300s)) << report();
    watch.armed = false;
    for (const std::string& found : watch.found())
        ADD_FAILURE() << found;

    // Then, as a debugger would, every allocation on the way to installing a font asks for more than
    // the allocator ever gives, until the guest has seen the fonts refused.
    bool refusing = false;
    int refused = 0;
    processor& cpu = handheld().cpu;
    cpu.watch(view().address_of("kmalloc"), [&] {
        if (!refusing)
            return;
        for (u32 address : view().backtrace())
            if (view().image().describe(address).starts_with("fbcon_install_font+")) {
                cpu.r[reg::a0] = ~0u;
                refused++;
                return;
            }
    });
    ASSERT_TRUE(run_until_note("no memory", 60s)) << report();
    refusing = true;
    ASSERT_TRUE(run_until_note("memory back", 60s)) << report();
    refusing = false;
    EXPECT_GE(refused, 3);
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_GT(checks().passed(), 2000u);
    EXPECT_EQ(log().find("Oops"), std::string::npos) << log();
}

} // namespace
