// Giving the serial line to another UART while the system runs.
#pragma once

#include <kavro/abi/serial.h>

// The number of the line, or -1 when none is free.
int register_serial(const rs_port_config& config);
void unregister_serial(int line);
