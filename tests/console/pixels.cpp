// What the LCD shows: after each step of a guest the panel's pixels equal a rendering, made here, of the
// cells that the console holds; the boot screen has the logo above the log; pixels stored through a
// mapping of the frame buffer appear; and the cost of drawing text.
#include <support/scenario.h>

#include <algorithm>
#include <map>

namespace {

using namespace harness;

constexpr unsigned cols = 40;

struct step_cells {
    int cursor_x = -1, cursor_y = -1;
    std::vector<u16> cells; // rows * cols
};

class pixels : public scenario {
protected:
    void start(std::string_view part)
    {
        ext2_volume root = bare_root();
        root.add_program("/sbin/init", guest_program("console", "pixels"));
        use_disk(drive_slot::hdc, root);
        boot(kernel_image(), part);
    }

    // The glyphs, as the kernel holds them: 256 of 8 bytes.
    std::string font()
    {
        u32 data = view().read<u32>(view().address_of("font_vga_8x8") + 16);
        return view().read_bytes(data, 256 * 8);
    }

    // The cells that the last notes reported.
    step_cells last_cells(unsigned rows = 30)
    {
        step_cells step;
        const std::vector<std::string>& notes = checks().notes();
        size_t i = notes.size();
        while (i > 0 && !notes[i - 1].starts_with("cursor "))
            i--;
        EXPECT_GT(i, 0u);
        if (i == 0)
            return step;
        // NOLINTNEXTLINE(bugprone-unchecked-string-to-number-conversion): the guest writes this line
        EXPECT_EQ(std::sscanf(notes[i - 1].c_str(), "cursor %d %d", &step.cursor_x, &step.cursor_y), 2)
            << notes[i - 1];
        for (; i < notes.size() && notes[i].starts_with("cells "); i++)
            for (unsigned c = 0; c < cols; c++)
                step.cells.push_back(u16(std::stoul(notes[i].substr(9 + 4 * c, 4), nullptr, 16)));
        EXPECT_EQ(step.cells.size(), rows * cols);
        return step;
    }

    // 4-bit pixels, row by row, of the cells drawn with the font, and the cursor cell inverted.
    std::vector<u8> render(const step_cells& step, bool with_cursor)
    {
        return render(step, with_cursor, font(), 8);
    }

    std::vector<u8> render(const step_cells& step, bool with_cursor, const std::string& glyphs,
                           unsigned glyph_height)
    {
        unsigned rows = unsigned(step.cells.size()) / cols;
        std::vector<u8> picture(board::lcd::width * board::lcd::height);
        for (unsigned r = 0; r < rows; r++)
            for (unsigned c = 0; c < cols; c++) {
                u16 cell = step.cells[r * cols + c];
                u8 fg = (cell >> 8) & 15, bg = (cell >> 12) & 15;
                bool cursor = with_cursor && int(r) == step.cursor_y && int(c) == step.cursor_x;
                for (unsigned y = 0; y < glyph_height; y++) {
                    u8 bits = u8(glyphs[(cell & 0xff) * glyph_height + y]);
                    for (unsigned x = 0; x < 8; x++) {
                        u8 pixel = bits & (0x80 >> x) ? fg : bg;
                        picture[(r * glyph_height + y) * board::lcd::width + c * 8 + x] =
                            cursor ? pixel ^ 15 : pixel;
                    }
                }
            }
        return picture;
    }

    // The cursor blinks: whether its cell is inverted now.
    bool cursor_drawn() { return view().read<u8>(view().address_of("cursor_drawn")) != 0; }

    std::vector<u8> panel()
    {
        std::vector<u8> shown;
        for (unsigned y = 0; y < board::lcd::height; y++)
            for (unsigned x = 0; x < board::lcd::width; x++)
                shown.push_back(handheld().screen.pixel(x, y));
        return shown;
    }

    // The first differing pixel, or nothing.
    std::string compare(const std::vector<u8>& expected)
    {
        std::vector<u8> shown = panel();
        for (size_t i = 0; i < shown.size(); i++)
            if (shown[i] != expected[i])
                return format("pixel %zu,%zu is %u, not %u", i % board::lcd::width, i / board::lcd::width,
                              shown[i], expected[i]);
        return {};
    }

    bool until_step(std::string_view name, duration limit = 30s)
    {
        return run_until(
            [&] {
                const std::vector<std::string>& notes = checks().notes();
                return !notes.empty() && notes.back() == "step " + std::string(name);
            },
            limit);
    }
};

TEST_F(pixels, panel_shows_the_cells_after_each_step)
{
    start("steps");
    for (const char* step : {"colours", "scrolled", "region edits", "switched", "switched back"}) {
        ASSERT_TRUE(until_step(step)) << step << "\n" << report();
        step_cells cells = last_cells();
        ASSERT_EQ(cells.cells.size(), 30 * cols);
        EXPECT_EQ(compare(render(cells, cursor_drawn())), "") << step;
    }
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
}

TEST_F(pixels, palette_gives_the_default_greys)
{
    start("steps");
    ASSERT_TRUE(until_step("colours")) << report();
    const board::lcd& screen = handheld().screen;
    // Black, light grey and white; colour 1 (blue at index 1) is a dark grey.
    EXPECT_EQ(screen.level(0), board::lcd::black);
    EXPECT_EQ(screen.level(7), 21);
    EXPECT_EQ(screen.level(15), 0);
    EXPECT_EQ(screen.level(1), 63 - (56 * 63 + 128) / 255);
}

TEST_F(pixels, boot_screen_has_the_logo_above_the_log)
{
    start("none");
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    const board::lcd& screen = handheld().screen;
    // The K: its stem, an arm, and the gap between the arms, in the console's white and grey.
    EXPECT_EQ(screen.pixel(20, 40), 15);
    EXPECT_EQ(screen.pixel(60, 12), 15);
    EXPECT_EQ(screen.pixel(60, 40), 0);
    unsigned white = 0, grey = 0;
    for (unsigned y = 0; y < 80; y++)
        for (unsigned x = 0; x < 80; x++) {
            white += screen.pixel(x, y) == 15;
            grey += screen.pixel(x, y) == 7;
        }
    EXPECT_GT(white, 1500u);
    EXPECT_GT(grey, 100u);
    // Text lies below the logo: the log's rows have ink.
    unsigned ink = 0;
    for (unsigned y = 80; y < 240; y++)
        for (unsigned x = 0; x < 320; x++)
            ink += screen.pixel(x, y) != 0;
    EXPECT_GT(ink, 2000u);
    EXPECT_NE(log().find("Console: switching to colour frame buffer device 40x30"), std::string::npos);
}

// The cursor timer runs every 2 ticks and changes the cursor every 20 runs: 400 ms at 100 ticks a second.
TEST_F(pixels, cursor_blinks_every_40_ticks)
{
    start("blink");
    ASSERT_TRUE(until_step("blink")) << report();
    step_cells cells = last_cells();
    // Look half a tick after each tick, so that a blink is never seen on either side of a sample.
    u32 tick = view().read("jiffies");
    while (u32(view().read("jiffies")) == tick)
        run_for(1ms);
    run_for(5ms);
    std::vector<int> changes;
    bool drawn = cursor_drawn();
    for (int ms = 0; ms < 2000; ms += 10) {
        run_for(10ms);
        EXPECT_EQ(compare(render(cells, cursor_drawn())), "") << ms;
        if (cursor_drawn() != drawn) {
            drawn = !drawn;
            changes.push_back(ms);
        }
    }
    ASSERT_GE(changes.size(), 4u);
    for (size_t i = 1; i < changes.size(); i++)
        EXPECT_EQ(changes[i] - changes[i - 1], 400) << i;
}

TEST_F(pixels, pixels_stored_through_a_mapping_appear)
{
    start("mapped");
    ASSERT_TRUE(until_step("mapped")) << report();
    const board::lcd& screen = handheld().screen;
    for (unsigned y = 200; y < 210; y++)
        for (unsigned x = 0; x < 320; x += 97) {
            EXPECT_EQ(screen.pixel(x & ~1u, y), 0xf);
            EXPECT_EQ(screen.pixel(x | 1u, y), 0x3);
        }
    // A word's lowest byte holds the two leftmost pixels.
    const u8 expected[] = {7, 8, 5, 6, 3, 4, 1, 2};
    for (unsigned x = 0; x < 8; x++)
        EXPECT_EQ(screen.pixel(x, 220), expected[x]) << x;
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
}

TEST_F(pixels, cost_of_a_long_write)
{
    start("cost");
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    const std::vector<std::string>& notes = checks().notes();
    const std::vector<u64>& at = checks().note_instructions();
    ASSERT_EQ(notes.size(), 2u);
    unsigned long long characters = 0;
    // NOLINTNEXTLINE(bugprone-unchecked-string-to-number-conversion): the guest writes this line
    ASSERT_EQ(std::sscanf(notes[1].c_str(), "write ends %llu", &characters), 1);
    double each = double(at[1] - at[0]) / double(characters);
    std::printf("drawing costs %.1f instructions a character\n", each);
    RecordProperty("per_character", std::to_string(each));
}

} // namespace

namespace {

TEST_F(pixels, frame_buffer_requests_from_a_user_without_privilege)
{
    boot_guest_as_init("console", "framebuffer");
    ASSERT_TRUE(run_until([&] { return !checks().notes().empty(); }, 30s)) << report();
    EXPECT_EQ(handheld().screen.level(1), 0);
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_GT(checks().passed(), 40u);
    const std::string& text = log();
    size_t first = text.find("Warning: Remapping obsolete /dev/fb* minor 37 to 1\n");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("Remapping obsolete", first + sizeof "Warning: Remapping"), std::string::npos)
        << text;
    // A switch to a console of any depth allocates nothing from the console tasklet.
    EXPECT_EQ(text.find("Called nonatomically"), std::string::npos) << text;
}

} // namespace

namespace {

TEST_F(pixels, loaded_fonts_are_drawn_and_hostile_ones_refused)
{
    start("fonts");
    ASSERT_TRUE(until_step("tall font")) << report();
    std::string tall(256 * 16, 0);
    for (unsigned g = 0; g < 256; g++)
        for (unsigned y = 0; y < 16; y++)
            tall[g * 16 + y] = g == ' ' ? 0 : char(g ^ (y * 17));
    step_cells cells = last_cells(15);
    ASSERT_EQ(cells.cells.size(), 15 * cols);
    EXPECT_EQ(compare(render(cells, false, tall, 16)), "");
    ASSERT_TRUE(until_step("default font")) << report();
    EXPECT_EQ(compare(render(last_cells(), false)), "");
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
}

} // namespace

namespace {

TEST_F(pixels, blanking_after_a_minute_and_unblanking)
{
    start("blank");
    ASSERT_TRUE(until_step("written")) << report();
    ASSERT_TRUE(until_step("dark", 90s)) << report();
    std::vector<u8> shown = panel();
    EXPECT_EQ(std::count(shown.begin(), shown.end(), 0), long(shown.size()));
    ASSERT_TRUE(until_step("lit again")) << report();
    EXPECT_EQ(compare(render(last_cells(), false)), "");
    ASSERT_TRUE(until_step("still lit", 90s)) << report();
    EXPECT_EQ(compare(render(last_cells(), false)), "");
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
}

} // namespace
