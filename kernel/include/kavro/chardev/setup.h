// The start of the character devices.
#pragma once

// Registers the memory devices and starts every other character driver that has no initcall of its own.
void char_devices_init();
