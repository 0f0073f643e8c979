// Data through the data port, 16 or 32 bits at a time.

#include "ide_internal.h"

namespace {

// Some buses pass 32-bit accesses only after three reads of another register.
void synchronise_32bit(ide_hwif& hwif)
{
    for (int i = 0; i < 3; i++)
        (void)ide_in(hwif, ide_port::sector_count);
}

} // namespace

void ide_input_data(ide_drive& drive, void* buffer, size_t words)
{
    ide_hwif& hwif = *drive.hwif;
    u16 port = hwif.port(ide_port::data);
    if (drive.io_32bit) {
        if (drive.io_32bit & 2) {
            irq_guard guard;
            synchronise_32bit(hwif);
            read_port_words(port, static_cast<u32*>(buffer), words);
        } else {
            read_port_words(port, static_cast<u32*>(buffer), words);
        }
    } else if (drive.slow) {
        u16* to = static_cast<u16*>(buffer);
        for (size_t i = 0; i < 2 * words; i++)
            to[i] = io_port<u16>(read_once(hwif.io_ports.numbers[0]));
    } else {
        read_port_words(port, static_cast<u16*>(buffer), 2 * words);
    }
}

void ide_output_data(ide_drive& drive, const void* buffer, size_t words)
{
    ide_hwif& hwif = *drive.hwif;
    u16 port = hwif.port(ide_port::data);
    if (drive.io_32bit) {
        if (drive.io_32bit & 2) {
            irq_guard guard;
            synchronise_32bit(hwif);
            write_port_words(port, static_cast<const u32*>(buffer), words);
        } else {
            write_port_words(port, static_cast<const u32*>(buffer), words);
        }
    } else if (drive.slow) {
        const u16* from = static_cast<const u16*>(buffer);
        for (size_t i = 0; i < 2 * words; i++)
            io_port<u16>(read_once(hwif.io_ports.numbers[0])) = from[i];
    } else {
        write_port_words(port, static_cast<const u16*>(buffer), 2 * words);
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
