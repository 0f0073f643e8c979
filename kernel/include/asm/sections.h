// The landmarks of the kernel image, in the order in which they lie. The linker script sets them.
#pragma once

extern "C" {
extern char _stext[], _etext[];           // resident code and read-only data
extern char __init_begin[], __init_end[]; // boot-only code and data, in whole pages
extern char _sdata[], _edata[];
extern char _end[]; // behind the zeroed data
}
