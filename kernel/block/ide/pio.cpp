// Data through the data port, 16 or 32 bits at a time.

#include "ide_internal.h"

namespace {

// Some buses pass 32-bit accesses only after three reads of another register.
void synchronise_32bit(ide_hwif& hwif)
{
    for (int i = 0; i < 3; i++)
        (void)ide_in(hwif, ide_port::sector_count);
}

// The 32-bit setting's upper bit: interrupts off, and the synchronising reads before each transfer.
constexpr u8 io_32bit_synchronised = 2;

template <typename Transfer>
[[gnu::always_inline]] inline void transfer_32bit(const ide_drive& drive, ide_hwif& hwif, Transfer transfer)
{
    if (!(drive.io_32bit & io_32bit_synchronised))
        return transfer();
    irq_guard guard;
    synchronise_32bit(hwif);
    transfer();
}

// The data port moves most of the bytes of a disk, so its loops are unrolled by hand, a sector's
// quarter at a pass: the loads must stay in order, and the stores may follow.
constexpr size_t halves_per_pass = 64;

template <size_t Count>
[[gnu::always_inline]] inline void read_halves(volatile u16& data, u16* to)
{
    u16 a = data, b = data, c = data, d = data, e = data, f = data, g = data, h = data;
    to[0] = a;
    to[1] = b;
    to[2] = c;
    to[3] = d;
    to[4] = e;
    to[5] = f;
    to[6] = g;
    to[7] = h;
    if constexpr (Count > 8)
        read_halves<Count - 8>(data, to + 8);
}

void read_port_halves(u16 port, u16* to, size_t count)
{
    volatile u16& data = io_port<u16>(port);
    u16* end = to + round_down<size_t>(count, halves_per_pass);
    for (; to < end; to += halves_per_pass)
        read_halves<halves_per_pass>(data, to);
    for (end += count % halves_per_pass; to < end; to++)
        *to = data;
}

template <size_t Count>
[[gnu::always_inline]] inline void write_halves(volatile u16& data, const u16* from)
{
    for (size_t i = 0; i < 8; i++)
        data = from[i];
    if constexpr (Count > 8)
        write_halves<Count - 8>(data, from + 8);
}

void write_port_halves(u16 port, const u16* from, size_t count)
{
    volatile u16& data = io_port<u16>(port);
    const u16* end = from + round_down<size_t>(count, halves_per_pass);
    for (; from < end; from += halves_per_pass)
        write_halves<halves_per_pass>(data, from);
    for (end += count % halves_per_pass; from < end; from++)
        data = *from;
}

} // namespace

void ide_input_data(ide_drive& drive, void* buffer, size_t words)
{
    ide_hwif& hwif = *drive.hwif;
    u16 port = hwif.port(ide_port::data);
    if (drive.io_32bit) {
        transfer_32bit(drive, hwif, [&] { read_port_words(port, static_cast<u32*>(buffer), words); });
    } else if (drive.slow) {
        u16* to = static_cast<u16*>(buffer);
        for (size_t i = 0; i < 2 * words; i++)
            to[i] = io_port<u16>(read_once(hwif.io_ports.numbers[0]));
    } else {
        read_port_halves(port, static_cast<u16*>(buffer), 2 * words);
    }
}

void ide_output_data(ide_drive& drive, const void* buffer, size_t words)
{
    ide_hwif& hwif = *drive.hwif;
    u16 port = hwif.port(ide_port::data);
    if (drive.io_32bit) {
        transfer_32bit(drive, hwif, [&] { write_port_words(port, static_cast<const u32*>(buffer), words); });
    } else if (drive.slow) {
        const u16* from = static_cast<const u16*>(buffer);
        for (size_t i = 0; i < 2 * words; i++)
            io_port<u16>(read_once(hwif.io_ports.numbers[0])) = from[i];
    } else {
        write_port_halves(port, static_cast<const u16*>(buffer), 2 * words);
    }
}

// For packet devices, whose counts may be odd.
void atapi_input_bytes(ide_drive& drive, void* buffer, size_t bytes)
{
    size_t rounded = bytes + 1;
    ide_input_data(drive, buffer, rounded / 4);
    if ((rounded & 3) >= 2)
        read_port_words(drive.hwif->port(ide_port::data),
                        reinterpret_cast<u16*>(static_cast<u8*>(buffer) + round_down<size_t>(rounded, 4)), 1);
}

void atapi_output_bytes(ide_drive& drive, const void* buffer, size_t bytes)
{
    size_t rounded = bytes + 1;
    ide_output_data(drive, buffer, rounded / 4);
    if ((rounded & 3) >= 2)
        write_port_words(
            drive.hwif->port(ide_port::data),
            reinterpret_cast<const u16*>(static_cast<const u8*>(buffer) + round_down<size_t>(rounded, 4)), 1);
}
