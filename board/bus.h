// The physical address space: RAM from 0, and above it whatever has been attached.
//
// An address that nothing answers reads as all ones and ignores writes.
#pragma once

#include <board/types.h>

#include <optional>
#include <span>
#include <vector>

namespace board {

// Accesses are 1, 2 or 4 bytes wide and aligned; `address` is physical.
class device : pinned {
public:
    virtual ~device() = default;
    virtual u32 read(u32 address, unsigned size) = 0;
    virtual void write(u32 address, unsigned size, u32 value) = 0;
};

// A unit of 16-bit registers, named by their distance from `base`. Other widths are made of such accesses.
class register_unit : public device {
public:
    explicit register_unit(u32 base) : base_(base) {}
    u32 read(u32 address, unsigned size) final;
    void write(u32 address, unsigned size, u32 value) final;

protected:
    virtual u16 read_register(u32 offset) = 0;
    virtual void write_register(u32 offset, u16 value) = 0;

private:
    u32 base_;
};

inline constexpr u32 on_chip_base = 0x0b000000;
inline constexpr u32 io_port_base = 0x15000000;

class bus : pinned {
public:
    // What RAM holds at power-on: neither an instruction nor an address that works.
    static constexpr u32 ram_pattern = 0xefefefef;

    explicit bus(u32 ram_size) : ram_(ram_size, u8(ram_pattern)) {}

    void attach(u32 base, u32 length, device& unit);
    void attach(u32 base, std::span<u8> memory); // whole pages

    // From now on the range answers with a bus error. An empty range mends the bus.
    void set_faulty(address_range range) { faulty_ = range; }

    // These give nothing, and false, for a bus error.
    std::optional<u32> read(u32 address, unsigned size);
    bool write(u32 address, unsigned size, u32 value);

    // Where the byte is kept, if its whole page is sound memory that may be used without the bus.
    u8* memory_at(u32 address);

    std::span<u8> ram() { return ram_; }

private:
    struct attachment {
        address_range range;
        device* unit;
        u8* memory;
    };

    const attachment* find(u32 address);
    u8* backing(u32 address);

    std::vector<u8> ram_;
    std::vector<attachment> attached_;
    size_t last_found_ = 0;
    address_range faulty_;
};

} // namespace board
