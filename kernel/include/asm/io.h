// Device registers: those at a physical address, and those of the I/O port window.
#pragma once

#include <asm/page.h>

// A register at a physical address, reached past the caches.
template <typename T>
struct device_register {
    uintptr_t physical;

    T read() const { return *phys_to_uncached<volatile T>(physical); }
    void write(T value) const { *phys_to_uncached<volatile T>(physical) = value; }

    // These read and then write: a register shared with an interrupt handler needs an `irq_guard`.
    void set(T bits) const { write(read() | bits); }
    void clear(T bits) const { write(read() & ~bits); }

    // The register that lies `count` places further on.
    constexpr device_register operator+(size_t count) const { return {physical + count * sizeof(T)}; }
};

using register16 = device_register<u16>;

// The uncached addresses of port 0 and of the PC Card's memory window.
extern uintptr_t mips_io_port_base;
extern uintptr_t isa_memory_base;

template <typename T>
volatile T& io_port(u32 port)
{
    return *reinterpret_cast<volatile T*>(mips_io_port_base + port);
}

inline u8 inb(u32 port)
{
    return io_port<u8>(port);
}

inline void outb(u8 value, u32 port)
{
    io_port<u8>(port) = value;
}

// `count` words of type T through one port.
template <typename T>
void read_port_words(u32 port, T* to, size_t count)
{
    volatile T& data = io_port<T>(port);
#pragma unroll 8
    for (size_t i = 0; i < count; i++)
        to[i] = data;
}

template <typename T>
void write_port_words(u32 port, const T* from, size_t count)
{
    volatile T& data = io_port<T>(port);
#pragma unroll 8
    for (size_t i = 0; i < count; i++)
        data = from[i];
}
