/*
 * Puts standard input in raw mode while the object lives and hands over what is typed; when it is
 * no terminal, `saved_` stays empty and its modes are left alone.
 */
#include "terminal.h"

#include <poll.h>
#include <unistd.h>

namespace board {

// Output processing stays on, for the lines that the command itself prints.
terminal::terminal(bool host_signals)
{
    termios modes;
    if (tcgetattr(STDIN_FILENO, &modes) != 0)
        return;
    saved_ = modes;
    cfmakeraw(&modes);
    modes.c_oflag = saved_->c_oflag;
    if (host_signals)
        modes.c_lflag |= ISIG;
    tcsetattr(STDIN_FILENO, TCSADRAIN, &modes);
}

terminal::~terminal()
{
    if (saved_)
        tcsetattr(STDIN_FILENO, TCSADRAIN, &*saved_);
}

std::string terminal::read(duration patience)
{
    // A negative descriptor is ignored by ppoll, so after the end of input this still waits out
    // `patience`.
    pollfd input{.fd = input_ended_ ? -1 : STDIN_FILENO, .events = POLLIN};
    timespec limit{patience / 1s, (patience % 1s).count()};
    if (ppoll(&input, 1, &limit, nullptr) <= 0)
        return {};
    char typed[256];
    ssize_t count = ::read(STDIN_FILENO, typed, sizeof typed);
    input_ended_ = count <= 0;
    return std::string(typed, input_ended_ ? 0 : count);
}

} // namespace board
