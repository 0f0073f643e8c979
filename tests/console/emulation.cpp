// The consoles' terminal emulation against a reference terminal: each escape stream, written by a guest
// to the first console, leaves the same characters and cursor as the reference given the same bytes.
// Replies to status requests come back through the console's terminal.
#include <support/scenario.h>

#include "streams.h"

#include <vterm.h>

#include <map>

namespace {

using namespace harness;

// One screen as text, the form in which the guest's report and the reference terminal are
// compared; a default one has no rows, which marks a case that was not reported.
struct screen {
    int cursor_x = 0, cursor_y = 0;
    std::vector<std::string> rows;
};

// What the reference terminal shows after a reset and the stream.
screen reference(std::string_view bytes)
{
    VTerm* terminal = vterm_new(streams::rows, streams::cols);
    // With UTF-8 off, bytes from 0x80 up are not gathered into multi-byte sequences.
    vterm_set_utf8(terminal, false);
    VTermScreen* shown = vterm_obtain_screen(terminal);
    // libvterm wants a hard reset before a new terminal takes input; the ESC c that follows goes
    // through the parser like the stream itself.
    vterm_screen_reset(shown, 1);
    vterm_input_write(terminal, "\033c", 2);
    vterm_input_write(terminal, bytes.data(), bytes.size());
    screen result;
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(terminal), &cursor);
    result.cursor_x = cursor.col;
    result.cursor_y = cursor.row;
    for (int r = 0; r < int(streams::rows); r++) {
        std::string row;
        for (int c = 0; c < int(streams::cols); c++) {
            VTermScreenCell cell;
            vterm_screen_get_cell(shown, {r, c}, &cell);
            // An empty cell holds 0 and counts as a blank, so erased cells and written spaces
            // compare equal. What is not printable ASCII becomes '?': 0x41 stays 'A', 0xe9 turns
            // into '?'.
            uint32_t ch = cell.chars[0];
            row += ch == 0 ? ' ' : ch >= 32 && ch < 127 ? char(ch) : '?';
        }
        result.rows.push_back(row);
    }
    vterm_free(terminal);
    return result;
}

// The guest's notes, case by case.
std::map<std::string, screen> reported(const std::vector<std::string>& notes)
{
    std::map<std::string, screen> cases;
    screen* current = nullptr;
    for (const std::string& note : notes) {
        if (note.starts_with("case ")) {
            // "case random 3" opens the entry "random 3", and the cursor and row notes after it
            // belong there. Inserting into a std::map moves no element, so the pointer stays good.
            // Notes before the first case are skipped.
            current = &cases[note.substr(5)];
        } else if (current && note.starts_with("cursor ")) {
            // NOLINTNEXTLINE(bugprone-unchecked-string-to-number-conversion): the guest writes this line
            EXPECT_EQ(std::sscanf(note.c_str(), "cursor %d %d", &current->cursor_x, &current->cursor_y), 2)
                << note;
        } else if (current && note.starts_with("row ")) {
            // The first bar ends the prefix, so bars in the row's own text survive.
            size_t bar = note.find('|');
            current->rows.push_back(note.substr(bar + 1, streams::cols));
        }
    }
    return cases;
}

// One string for the whole screen, so a mismatch prints both pictures; the bars make trailing
// blanks visible.
std::string picture(const screen& shown)
{
    std::string text;
    for (const std::string& row : shown.rows)
        text += "|" + row + "|\n";
    return text + format("cursor %d,%d\n", shown.cursor_x, shown.cursor_y);
}

class emulation : public scenario {
protected:
    std::map<std::string, screen> run_part(std::string_view part)
    {
        ext2_volume root = bare_root();
        root.add_program("/sbin/init", guest_program("console", "screen"));
        use_disk(drive_slot::hdc, root);
        boot(kernel_image(), part);
        // EXPECT, since ASSERT cannot be used in a function that returns a value. After a timeout
        // the notes so far are still returned, and the callers' count of cases catches the gap.
        EXPECT_TRUE(run_until_checks_done(120s)) << report();
        EXPECT_EQ(checks().failures().size(), 0u) << report();
        return reported(checks().notes());
    }

    void expect_same(const std::string& name, std::string_view bytes, const screen& console)
    {
        screen expected = reference(bytes);
        EXPECT_EQ(picture(console), picture(expected)) << "case " << name;
    }
};

TEST_F(emulation, escape_streams_match_the_reference)
{
    std::map<std::string, screen> cases = run_part("streams");
    // The "streams" part reports both tables. Two cases of one name would share a map entry and
    // make the count fall short.
    ASSERT_EQ(cases.size(), std::size(streams::cases) + std::size(streams::own_cases));
    for (const streams::stream_case& each : streams::cases)
        expect_same(each.name, each.bytes, cases[each.name]);
}

TEST_F(emulation, behaviour_of_its_own)
{
    std::map<std::string, screen> cases = run_part("streams");
    for (const streams::own_case& each : streams::own_cases) {
        const screen& shown = cases[each.name];
        // Indexing the map with an unreported name creates an empty screen, and rows[0] below
        // needs a row.
        ASSERT_FALSE(shown.rows.empty()) << each.name;
        std::string first = each.first_row;
        for (char& c : first)
            c = c >= 32 && c < 127 ? c : '?';
        // Pads the expected text with blanks to the full width of a reported row.
        first.resize(streams::cols, ' ');
        EXPECT_EQ(shown.rows[0], first) << each.name;
        EXPECT_EQ(shown.cursor_x, int(each.x)) << each.name;
        EXPECT_EQ(shown.cursor_y, int(each.y)) << each.name;
    }
    // The line below the region's last row kept its text.
    EXPECT_EQ(cases["insert on last row"].rows[2].substr(0, 4), "last");
}

TEST_F(emulation, random_streams_match_the_reference)
{
    std::map<std::string, screen> cases = run_part("random");
    ASSERT_EQ(cases.size(), streams::random_cases);
    for (unsigned i = 0; i < streams::random_cases; i++) {
        static char bytes[streams::random_length];
        // The seed follows the case number, so case 3 starts from 0x5eed0003; the guest's stream
        // of that number must have the same bytes for the screens to agree.
        streams::random_stream generator{0x5eed0000u + i};
        generator.fill(bytes, sizeof bytes);
        std::string name = format("random %u", i);
        expect_same(name, bytes, cases[name]);
    }
}

TEST_F(emulation, screen_dumps_see_through_the_software_cursor)
{
    run_part("soft_cursor");
    // The guest makes the comparisons here; the exact count shows that none was skipped.
    EXPECT_EQ(checks().passed(), 15u);
}

TEST_F(emulation, replies_come_back_through_the_terminal)
{
    run_part("replies");
    EXPECT_GT(checks().passed(), 5u);
}

} // namespace
