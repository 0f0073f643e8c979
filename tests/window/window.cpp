// The window of `handheld exec --window`, on a virtual display: a pen stroke drawn with the mouse, a
// button held with a key and the power switch's key reach the touch panel's and the buttons' readers.
#include <support/scenario.h>

#include <board/devices/lcd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace harness;

// A virtual display for the length of a test.
class virtual_display {
public:
    virtual_display()
    {
        int numbers[2];
        if (pipe(numbers) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(numbers[1], 3);
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp",
                   nullptr);
            _exit(127);
        }
        close(numbers[1]);
        char text[16] = {};
        ssize_t got = read(numbers[0], text, sizeof text - 1);
        close(numbers[0]);
        if (got > 0)
            name_ = ":" + std::to_string(std::strtol(text, nullptr, 10));
    }
    ~virtual_display()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

struct touch_line {
    unsigned what, buffers[4], analog;
};

// The kind bits of a touch record: both for a sample, the lower alone as the pen goes down, neither as it
// goes up.
constexpr unsigned sample = 0x8000, down_or_sample = 0x4000, kind = sample | down_or_sample;

std::vector<touch_line> touch_lines(const std::vector<std::string>& lines)
{
    std::vector<touch_line> found;
    for (const std::string& line : lines) {
        touch_line each{};
        // NOLINTNEXTLINE(bugprone-unchecked-string-to-number-conversion): the board writes these lines
        if (std::sscanf(line.c_str(), "touch %x %u %u %u %u %u", &each.what, &each.buffers[0],
                        &each.buffers[1], &each.buffers[2], &each.buffers[3], &each.analog) == 6)
            found.push_back(each);
    }
    return found;
}

// The readings of a point of the window, which is the panel at twice its size.
std::array<unsigned, 4> readings(unsigned x, unsigned y)
{
    unsigned across = x * 1024 / (board::lcd::width * 2), down = y * 1024 / (board::lcd::height * 2);
    return {across, down, 1023 - across, 1023 - down};
}

// `handheld exec --window` of a guest program, with its output.
std::string exec_with_window(const virtual_display& display, std::string_view guest, std::string_view audio)
{
    return "DISPLAY=" + display.name() + " " + std::string(audio) + " timeout 120 " +
           (build_folder() / "handheld").string() + " exec --window " +
           guest_program("window", guest).string() + " 2>&1";
}

TEST(window, a_mouse_stroke_and_a_held_key_reach_the_panel_and_the_buttons)
{
    virtual_display display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    std::string command = exec_with_window(display, "pen_and_keys", "SDL_AUDIODRIVER=dummy");
    FILE* run = popen(command.c_str(), "r");
    ASSERT_NE(run, nullptr);

    std::vector<std::string> lines;
    auto read_until = [&](std::string_view wanted) {
        char line[256];
        while (std::fgets(line, sizeof line, run)) {
            std::string_view text = line;
            while (text.ends_with('\n') || text.ends_with('\r'))
                text.remove_suffix(1);
            lines.emplace_back(text);
            if (lines.back().starts_with(wanted))
                return true;
        }
        return false;
    };
    auto all_lines = [&] {
        std::string text;
        for (const std::string& line : lines)
            text += line + '\n';
        return text;
    };

    ASSERT_TRUE(read_until("ready")) << all_lines();
    // Press, drag and lift the pen, then hold F2, the button on pin 4, and press the power switch.
    std::string script =
        "DISPLAY=" + display.name() +
        " timeout 60 xdotool search --sync --name '^Kavro$' mousemove --window %1 100 60"
        " sleep 0.3 mousedown 1 sleep 0.3 mousemove --window %1 300 200 sleep 0.3 mouseup 1 sleep 0.3"
        " keydown F2 sleep 0.3 keyup F2 sleep 0.3 key F12";
    EXPECT_EQ(std::system(script.c_str()), 0);
    bool done = read_until("done");
    int status = pclose(run);
    ASSERT_TRUE(done) << all_lines();
    EXPECT_EQ(status, 0) << all_lines();

    std::vector<touch_line> touches = touch_lines(lines);
    ASSERT_GE(touches.size(), 4u) << all_lines();
    const touch_line &landed = touches.front(), &first = touches[1], &last = touches[touches.size() - 2],
                     &lifted = touches.back();
    EXPECT_EQ(landed.what & kind, down_or_sample) << all_lines();
    EXPECT_EQ(lifted.what & kind, 0u) << all_lines();
    EXPECT_EQ(first.what & kind, kind);
    EXPECT_EQ(last.what & kind, kind);
    EXPECT_EQ(std::to_array(first.buffers), readings(100, 60)) << all_lines();
    EXPECT_EQ(std::to_array(last.buffers), readings(300, 200)) << all_lines();
    EXPECT_EQ(first.analog, 512u);

    std::vector<std::string> buttons;
    for (const std::string& line : lines)
        if (line.starts_with("button"))
            buttons.push_back(line);
    EXPECT_EQ(buttons, (std::vector<std::string>{"button 3", "button 8003", "button 8000"})) << all_lines();
}

// The host's sound writes to a file here: the two blocks of the square wave come out at the host's rate,
// each sample held, between silences.
TEST(window, the_speaker_plays_through_the_host)
{
    virtual_display display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    temporary_folder folder;
    fs::path heard = folder.path() / "heard.raw";
    std::string command =
        exec_with_window(display, "tone", "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + heard.string());
    FILE* run = popen(command.c_str(), "r");
    ASSERT_NE(run, nullptr);
    std::string output;
    for (char line[256]; std::fgets(line, sizeof line, run);)
        output += line;
    ASSERT_EQ(pclose(run), 0) << output;

    std::ifstream file(heard, std::ios::binary);
    std::vector<s16> samples(fs::file_size(heard) / sizeof(s16));
    file.read(reinterpret_cast<char*>(samples.data()), std::streamsize(samples.size() * sizeof(s16)));
    size_t high = std::ranges::count_if(samples, [](s16 each) { return each > 4000; });
    size_t low = std::ranges::count_if(samples, [](s16 each) { return each < -4000; });
    size_t quiet = std::ranges::count_if(samples, [](s16 each) { return each > -4000 && each < 4000; });
    // 2048 samples at 8000 Hz are 11288 at 44100, half of them high.
    EXPECT_NEAR(double(high), 5644, 30) << output;
    EXPECT_NEAR(double(low), 5644, 30) << output;
    EXPECT_EQ(high + low + quiet, samples.size());
}

} // namespace
