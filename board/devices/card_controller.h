// The PC Card controller: byte registers behind an index port and a data port. They keep what is written;
// the card in the socket answers at its ports whatever they say.
#pragma once

#include <board/bus.h>

#include <array>

namespace board {

class card_controller : public device {
public:
    explicit card_controller(bus& memory) { memory.attach(index_port, 2, *this); }

    u32 read(u32 address, unsigned) override { return address == index_port ? index_ : registers[index_]; }

    void write(u32 address, unsigned, u32 value) override
    {
        (address == index_port ? index_ : registers[index_]) = value;
    }

    std::array<u8, 256> registers{};

private:
    static constexpr u32 index_port = io_port_base + 0x3e0;
    u8 index_ = 0;
};

} // namespace board
