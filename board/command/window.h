// A window on the host's display that shows the panel while the handheld runs. The mouse is the pen and
// keys are the buttons; the speaker plays through the host's sound.
//
// Keys: F1 to F11 hold down the buttons on pins 1, 4, 5, ... 12 and 20 in that order; F12 presses the
// power switch. The left mouse button puts the pen on the panel where it points.
//
// The host only looks and listens: what it gives reaches the board between two slices of simulated time,
// and what the speaker played is copied, never waited for.
#pragma once

#include <board/machine.h>

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

namespace board {

class screen_window : pinned {
public:
    static constexpr unsigned scale = 2;

    // Without a display this says so in one line and shows nothing.
    screen_window();
    ~screen_window();

    bool open() const { return window_ != nullptr; }

    // Hands the mouse and the keys to the handheld, draws its panel and plays what its speaker gave;
    // false once the window has been closed.
    bool update(machine& handheld);

    // The readings the panel gives for a point of the window, each side 0 to 1023.
    static touch_unit::contact contact_at(int x, int y, int width, int height);

    // A restarted handheld's speaker starts again from its first block.
    void new_machine() { heard_blocks_ = 0; }

private:
    struct change {
        enum class what { pen_down, pen_move, pen_up, press, release, power } kind;
        int x = 0, y = 0;
        unsigned pin = 0;
    };

    void take_events(bool& closed);
    void apply(machine& handheld, const change& each);
    void draw(const lcd& screen);
    void listen(const audio_unit& speaker);

    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* texture_ = nullptr;
    u32 sound_ = 0; // the host's audio device, 0 without one

    std::vector<change> waiting_; // what comes after a press or a pen-down in the same slice
    size_t heard_blocks_ = 0;
};

} // namespace board
