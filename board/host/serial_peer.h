// A program on a pseudo terminal of the host as the far end of the serial line, and a capture of the
// HDLC-like frames that pass between them, in a file that packet tools read.
#pragma once

#include <board/types.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace board {

class serial_peer : pinned {
public:
    // Starts the program with the pseudo terminal's other side, raw, as its input and output. `capture`
    // may be empty.
    serial_peer(const std::vector<std::string>& command, const std::filesystem::path& capture);
    ~serial_peer();

    // A byte from the handheld, at this simulated time.
    void from_handheld(u8 byte, duration now);
    // What the program has sent since the last call; never waits.
    std::string to_handheld(duration now);

    bool running() const { return child_ > 0; }

private:
    // Splits one direction's bytes at flags and writes each frame, unescaped and with its check sequence.
    struct deframer {
        std::vector<u8> frame;
        bool escaped = false;
    };

    void note(deframer& side, u8 byte, bool outbound, duration now);
    void write_record(const std::vector<u8>& frame, bool outbound, duration now);

    int master_ = -1;
    int child_ = -1;
    std::FILE* capture_ = nullptr;
    deframer outbound_;
    deframer inbound_;
};

} // namespace board
