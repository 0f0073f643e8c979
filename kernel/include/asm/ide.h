// What the IDE driver asks of the board: where its interfaces lie, and how ports and interrupts are claimed.
#pragma once

#include <asm/irq.h>

struct ide_hwif;

// Where two registers share a port, the first is read and the second written.
enum class ide_port : u8 {
    data = 0,
    error = 1,
    feature = 1,
    sector_count = 2,
    sector = 3,
    cylinder_low = 4,
    cylinder_high = 5,
    select = 6,
    status = 7,
    command = 7,
    alternate_status = 8,
    control = 8,
    interrupt_acknowledge = 9,
};

inline constexpr size_t ide_task_file_ports = 8;
inline constexpr size_t ide_port_count = 10;
inline constexpr u16 ide_usual_control_offset = 0x206;

// 0 stands for a port that is absent.
struct ide_port_set {
    u16 numbers[ide_port_count] = {};

    u16& operator[](ide_port port) { return numbers[to_underlying(port)]; }
    u16 operator[](ide_port port) const { return numbers[to_underlying(port)]; }
};

inline constexpr int ide_no_dma = 255;

struct ide_hw_ports {
    ide_port_set io_ports;
    int irq = 0; // 0 while unknown
    int dma = ide_no_dma;
    int (*acknowledge)(ide_hwif& hwif) = nullptr;
};

struct ide_platform_operations {
    int (*default_irq)(u16 data_port);
    u16 (*default_io_base)(unsigned index);
    // A control port of 0 asks for the usual one. `irq` may be null.
    void (*init_hwif_ports)(ide_hw_ports& hw, u16 data_port, u16 control_port, int* irq);
    int (*request_irq)(unsigned irq, irq_handler* handler, flags<irq_flag> how, const char* name,
                       void* device);
    void (*free_irq)(unsigned irq, void* device);
    int (*check_region)(u16 from, unsigned extent);
    void (*request_region)(u16 from, unsigned extent, const char* name);
    void (*release_region)(u16 from, unsigned extent);
};

// `no_ide_ops` until the machine's set-up puts its own in place.
extern const ide_platform_operations* ide_platform_ops;
extern const ide_platform_operations no_ide_ops;
extern const ide_platform_operations vr41xx_ide_ops;
