// A window on the host's display that shows the panel while the handheld runs.
#pragma once

#include <board/devices/lcd.h>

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

    // Draws the panel; false once the window has been closed.
    bool show(const lcd& screen);

private:
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* texture_ = nullptr;
};

} // namespace board
