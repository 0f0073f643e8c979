// The host's terminal as the far end of the serial line: raw while this exists.
#pragma once

#include <board/types.h>

#include <optional>
#include <termios.h>

namespace board {

class terminal : pinned {
public:
    static constexpr char quit_key = ']' & 0x1f;

    // With `host_signals` the host's keys for signals keep their meaning, for the command itself.
    explicit terminal(bool host_signals = false);
    ~terminal();

    bool interactive() const { return saved_.has_value(); }

    // What has been typed, waiting no longer than `patience` for it.
    std::string read(duration patience);

private:
    std::optional<termios> saved_;
    bool input_ended_ = false;
};

} // namespace board
