// Lets gdb-multiarch debug the machine, over a TCP port of the host's loopback.
//
// The stub lives in the processor's step callback: while the debugger has the machine stopped, the callback
// does not return, and no simulated time passes.
#pragma once

#include <board/debug/kernel_view.h>

#include <set>

namespace board {

class gdb_stub : pinned {
public:
    // Listens at once; port 0 takes any free one. The first instruction waits for the debugger.
    gdb_stub(machine& handheld, const kernel_view& memory, u16 port);
    ~gdb_stub();

    u16 port() const { return port_; }

private:
    void before_step();
    bool interrupt_asked();
    void serve();
    std::optional<std::string> answer(std::string_view request);
    std::optional<std::string> receive();
    void send(std::string_view packet);
    void hang_up();

    u32 read_register(unsigned number) const;
    void write_register(unsigned number, u32 value);

    machine& machine_;
    const kernel_view& memory_;
    int listener_;
    int connection_ = -1;
    u16 port_;
    std::set<u32> breakpoints_;
    bool stepping_ = true;
    bool detached_ = false;
    unsigned steps_ = 0;
};

} // namespace board
