/*
 * Shows the panel in an SDL window, plays the speaker and turns mouse and keys into pen, button
 * and power changes for the handheld. `update` does one round: it takes new events into
 * `waiting_`, applies those gathered by earlier calls, and then sends out the picture and the new
 * sound blocks. `window_` stays null when the constructor gives up, and both `update` and the
 * destructor then do nothing. Sound is optional and depends on `sound_` alone.
 */
#include "window.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace board {
namespace {

constexpr int host_rate = 44100;
constexpr int host_audio_buffer = 1024; // samples
constexpr int last_sound_wait_ms = 2000;
constexpr int last_sound_poll_ms = 10;
constexpr u32 most_queued_seconds = 2;

// The A/D value that the pen gives: a firm, steady press.
constexpr u16 steady_press = 512;

// The buttons' pins, in the order of the keys F1 to F11.
constexpr std::array<unsigned, 11> button_pins = {1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 20};

// SDL numbers the keys F1 to F12 in sequence, so the distance from F1 is the index: F3 gives
// `button_pins[2]`, which is pin 5.
std::optional<unsigned> button_of(SDL_Keycode key)
{
    if (key >= SDLK_F1 && key <= SDLK_F11)
        return button_pins[size_t(key - SDLK_F1)];
    return std::nullopt;
}

} // namespace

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
    // When the display named cannot be reached, the library falls back on drivers that show nothing.
    if (const char* driver = SDL_GetCurrentVideoDriver();
        !std::getenv("SDL_VIDEODRIVER") && driver &&
        (!std::strcmp(driver, "offscreen") || !std::strcmp(driver, "dummy"))) {
        const char* named = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : std::getenv("WAYLAND_DISPLAY");
        std::fprintf(stderr, "kavro: cannot open the display %s for the window; running without it\n", named);
        SDL_Quit();
        return;
    }
    window_ = SDL_CreateWindow("Kavro", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, lcd::width * scale,
                               lcd::height * scale, 0);
    // Each step needs the one before, so a failure anywhere leaves `texture_` null and the single
    // test below catches it.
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
        // A null `window_` keeps the destructor from destroying these and quitting SDL a second
        // time.
        renderer_ = nullptr;
        window_ = nullptr;
        SDL_Quit();
        return;
    }

    // No callback is set, so sound goes through SDL's queue. No change of format is allowed
    // either, so SDL converts where needed and `got` can be ignored.
    SDL_AudioSpec wanted{}, got{};
    wanted.freq = host_rate;
    wanted.format = AUDIO_S16SYS;
    wanted.channels = 1;
    wanted.samples = host_audio_buffer;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0)
        sound_ = SDL_OpenAudioDevice(nullptr, 0, &wanted, &got, 0);
    // An opened device starts out paused.
    if (sound_)
        SDL_PauseAudioDevice(sound_, 0);
    else
        std::fprintf(stderr, "kavro: no sound for the window (%s)\n", SDL_GetError());
}

screen_window::~screen_window()
{
    if (!window_)
        return;
    if (sound_) {
        // The last sound plays out, for a while at most.
        for (int waited = 0; SDL_GetQueuedAudioSize(sound_) > 0 && waited < last_sound_wait_ms;
             waited += last_sound_poll_ms)
            SDL_Delay(last_sound_poll_ms);
        SDL_CloseAudioDevice(sound_);
    }
    // The texture belongs to the renderer and the renderer to the window, so they go in that
    // order.
    SDL_DestroyTexture(texture_);
    SDL_DestroyRenderer(renderer_);
    SDL_DestroyWindow(window_);
    SDL_Quit();
}

// Scales a point in the window to the converter's range, clamped first so that a point outside
// counts as the nearest edge. In a window 640 wide, x = 160 reads a quarter of `readings` across,
// and the opposite end reads `highest` less that.
touch_unit::contact screen_window::contact_at(int x, int y, int width, int height)
{
    auto reading = [](int at, int size) {
        return u16(std::clamp(at, 0, size - 1) * touch_unit::readings / std::max(size, 1));
    };
    u16 across = reading(x, width), down = reading(y, height);
    constexpr u16 highest = touch_unit::readings - 1;
    // Each axis is read from both of its ends.
    return {{across, down, u16(highest - across), u16(highest - down)}, steady_press};
}

bool screen_window::update(machine& handheld)
{
    if (!window_)
        return true;
    bool closed = false;
    std::vector<change> now = std::move(waiting_);
    // A moved-from vector has no promised contents, so it is emptied before new events go in.
    waiting_.clear();
    take_events(closed);
    // A release that follows its press within one slice waits for the next, so that the board sees the
    // button held for at least that long.
    u32 pressed = 0;
    bool landed = false;
    std::vector<change> later;
    for (change& each : now) {
        // True for a release whose press was applied in this same call, and for a pen lift after a
        // landing in it. With F1 pressed and released between two calls, the press is applied and
        // the release goes to `later`; the next call starts with `pressed` at 0 and lets it
        // through.
        bool ends = each.kind == change::what::release  ? (pressed >> each.pin) & 1
                    : each.kind == change::what::pen_up ? landed
                                                        : false;
        // Once one change is held back, those after it wait too, so that they stay in the order in
        // which they were made.
        if (ends || !later.empty()) {
            later.push_back(each);
            continue;
        }
        if (each.kind == change::what::press)
            pressed |= 1u << each.pin;
        if (each.kind == change::what::pen_down)
            landed = true;
        apply(handheld, each);
    }
    // The changes held back are older than the events just taken, so they go in front.
    waiting_.insert(waiting_.begin(), later.begin(), later.end());
    draw(handheld.screen);
    listen(handheld.audio);
    return !closed;
}

void screen_window::take_events(bool& closed)
{
    for (SDL_Event event; SDL_PollEvent(&event);) {
        switch (event.type) {
        case SDL_QUIT:
            closed = true;
            break;
        case SDL_MOUSEBUTTONDOWN:
            if (event.button.button == SDL_BUTTON_LEFT)
                waiting_.push_back({change::what::pen_down, event.button.x, event.button.y});
            break;
        case SDL_MOUSEMOTION:
            if (event.motion.state & SDL_BUTTON_LMASK)
                waiting_.push_back({change::what::pen_move, event.motion.x, event.motion.y});
            break;
        case SDL_MOUSEBUTTONUP:
            if (event.button.button == SDL_BUTTON_LEFT)
                waiting_.push_back({change::what::pen_up});
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            // The host's key repeat would otherwise queue more presses of a button that is already
            // down.
            if (event.key.repeat)
                break;
            bool down = event.type == SDL_KEYDOWN;
            // The release of F12 goes on to `button_of`, which has no pin for it, and so is
            // dropped.
            if (event.key.keysym.sym == SDLK_F12 && down)
                waiting_.push_back({change::what::power});
            else if (auto pin = button_of(event.key.keysym.sym))
                waiting_.push_back({down ? change::what::press : change::what::release, 0, 0, *pin});
            break;
        }
        default:
            break;
        }
    }
}

void screen_window::apply(machine& handheld, const change& each)
{
    int width = 0, height = 0;
    SDL_GetWindowSize(window_, &width, &height);
    switch (each.kind) {
    case change::what::pen_down:
        handheld.touch.pen_down(contact_at(each.x, each.y, width, height));
        break;
    case change::what::pen_move:
        if (handheld.touch.pen())
            handheld.touch.move(contact_at(each.x, each.y, width, height));
        break;
    case change::what::pen_up:
        if (handheld.touch.pen())
            handheld.touch.pen_up();
        break;
    case change::what::press:
    case change::what::release:
        handheld.pins.set_input(each.pin, each.kind == change::what::press);
        break;
    case change::what::power:
        handheld.system.press_power_switch();
        break;
    }
}

// The panel gives one grey byte for each pixel, so each is tripled for RGB24 and a row takes
// `width * 3` bytes. The copy without rectangles stretches the picture over the whole window.
void screen_window::draw(const lcd& screen)
{
    std::vector<u8> greys = screen.picture();
    std::vector<u8> rgb;
    rgb.reserve(greys.size() * 3);
    for (u8 grey : greys)
        rgb.insert(rgb.end(), {grey, grey, grey});
    SDL_UpdateTexture(texture_, nullptr, rgb.data(), int(lcd::width * 3));
    SDL_RenderClear(renderer_);
    SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
    SDL_RenderPresent(renderer_);
}

// Queues each block the speaker has begun since the last look, at the host's rate.
void screen_window::listen(const audio_unit& speaker)
{
    const std::vector<audio_unit::block>& played = speaker.played();
    // Without a device the blocks still count as heard.
    if (!sound_) {
        heard_blocks_ = played.size();
        return;
    }
    std::vector<s16> out;
    for (; heard_blocks_ < played.size(); heard_blocks_++) {
        const audio_unit::block& each = played[heard_blocks_];
        // The block lasts as long at either rate. At 22050 each of its samples is written twice:
        // outputs 0 and 1 both take sample 0, and output 2 takes sample 1.
        size_t count = size_t(u64(audio_unit::block_samples) * host_rate / std::max(each.rate, 1u));
        for (size_t i = 0; i < count; i++) {
            u16 sample =
                each.samples[std::min<size_t>(u64(i) * each.rate / host_rate, audio_unit::block_samples - 1)];
            out.push_back(audio_unit::linear(sample));
        }
    }
    // A run faster than the host's time would queue without end: what comes beyond two seconds is dropped.
    if (!out.empty() && SDL_GetQueuedAudioSize(sound_) < most_queued_seconds * host_rate * sizeof(s16))
        SDL_QueueAudio(sound_, out.data(), u32(out.size() * sizeof(s16)));
}

} // namespace board
