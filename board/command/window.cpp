#include "window.h"

#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>

namespace board {

screen_window::screen_window()
{
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::fputs("kavro: no display for the window; running without it\n", stderr);
        return;
    }
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "kavro: no display for the window (%s)\n", SDL_GetError());
        return;
    }
    window_ = SDL_CreateWindow("Kavro", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, lcd::width * scale,
                               lcd::height * scale, 0);
    if (window_)
        renderer_ = SDL_CreateRenderer(window_, -1, 0);
    if (renderer_)
        texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB24, SDL_TEXTUREACCESS_STREAMING,
                                     lcd::width, lcd::height);
    if (!texture_) {
        std::fprintf(stderr, "kavro: no display for the window (%s)\n", SDL_GetError());
        if (renderer_)
            SDL_DestroyRenderer(renderer_);
        if (window_)
            SDL_DestroyWindow(window_);
        renderer_ = nullptr;
        window_ = nullptr;
        SDL_Quit();
    }
}

screen_window::~screen_window()
{
    if (!window_)
        return;
    SDL_DestroyTexture(texture_);
    SDL_DestroyRenderer(renderer_);
    SDL_DestroyWindow(window_);
    SDL_Quit();
}

bool screen_window::show(const lcd& screen)
{
    if (!window_)
        return true;
    for (SDL_Event event; SDL_PollEvent(&event);)
        if (event.type == SDL_QUIT)
            return false;
    std::vector<u8> greys = screen.picture();
    std::vector<u8> rgb;
    rgb.reserve(greys.size() * 3);
    for (u8 grey : greys)
        rgb.insert(rgb.end(), {grey, grey, grey});
    SDL_UpdateTexture(texture_, nullptr, rgb.data(), int(lcd::width * 3));
    SDL_RenderClear(renderer_);
    SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
    SDL_RenderPresent(renderer_);
    return true;
}

} // namespace board
