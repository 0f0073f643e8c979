// The requests that IDE drives answer, and the records that they fill.
#pragma once

#include <kavro/abi/types.h>

// Each setting has a request that reads it and one that writes it. The value travels as the argument.
inline constexpr unsigned IDE_GET_GEOMETRY = 0x301;
inline constexpr unsigned IDE_GET_UNMASKIRQ = 0x302;
inline constexpr unsigned IDE_GET_MULTCOUNT = 0x304;
inline constexpr unsigned IDE_GET_SHORT_IDENTITY = 0x307; // the first 142 bytes
inline constexpr unsigned IDE_GET_KEEPSETTINGS = 0x308;
inline constexpr unsigned IDE_GET_32BIT = 0x309;
inline constexpr unsigned IDE_GET_NOWERR = 0x30a;
inline constexpr unsigned IDE_GET_DMA = 0x30b;
inline constexpr unsigned IDE_GET_NICE = 0x30c;
inline constexpr unsigned IDE_GET_IDENTITY = 0x30d;
inline constexpr unsigned IDE_DRIVE_COMMAND = 0x31f;
inline constexpr unsigned IDE_SET_MULTCOUNT = 0x321;
inline constexpr unsigned IDE_SET_UNMASKIRQ = 0x322;
inline constexpr unsigned IDE_SET_KEEPSETTINGS = 0x323;
inline constexpr unsigned IDE_SET_32BIT = 0x324;
inline constexpr unsigned IDE_SET_NOWERR = 0x325;
inline constexpr unsigned IDE_SET_DMA = 0x326;
inline constexpr unsigned IDE_SET_PIO_MODE = 0x327;
inline constexpr unsigned IDE_REGISTER_INTERFACE = 0x328;
inline constexpr unsigned IDE_SET_NICE = 0x329;
inline constexpr unsigned IDE_UNREGISTER_INTERFACE = 0x32a;
inline constexpr unsigned IDE_GET_BIG_GEOMETRY = 0x330;     // as partition tables see it
inline constexpr unsigned IDE_GET_ADDRESS_GEOMETRY = 0x331; // as the drive is addressed

struct ide_geometry {
    u8 heads;
    u8 sectors;
    u16 cylinders;
    u32 start; // of the partition
};
static_assert(sizeof(ide_geometry) == 8);

struct ide_big_geometry {
    u8 heads;
    u8 sectors;
    u16 unused;
    u32 cylinders;
    u32 start;
};
static_assert(sizeof(ide_big_geometry) == 12);

struct ide_interface_ports {
    int data_port;
    int control_port;
    int irq; // 0 to find it by probing
};

// The head of the buffer of IDE_DRIVE_COMMAND. After it come the blocks that the command reads. On the
// way back the first three bytes hold the status, the error and the sector count.
struct ide_command_block {
    u8 command;
    u8 sector_count; // for SMART, the sector-number register
    u8 feature;
    u8 blocks; // for SMART, the sector-count register
};
static_assert(sizeof(ide_command_block) == 4);

// The bits of IDE_GET_NICE and IDE_SET_NICE.
inline constexpr unsigned ide_nice_overlap = 1 << 0;
inline constexpr unsigned ide_nice_atapi_overlap = 1 << 1;
inline constexpr unsigned ide_nice_0 = 1 << 2;
inline constexpr unsigned ide_nice_1 = 1 << 3;
inline constexpr unsigned ide_nice_2 = 1 << 4;
