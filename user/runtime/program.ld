/* The layout of a program: the headers, code and constants in one segment from 4 MiB, then the data on
   a page of their own. */
ENTRY(_start)

PHDRS
{
    text PT_LOAD FILEHDR PHDRS FLAGS(5);
    data PT_LOAD FLAGS(6);
}

SECTIONS
{
    . = 0x00400000 + SIZEOF_HEADERS;
    .text : { *(.text.start) *(.text .text.*) } :text
    .rodata : { *(.rodata .rodata.*) }
    .init_array : {
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
    }

    . = ALIGN(CONSTANT(MAXPAGESIZE)) + (. & (CONSTANT(MAXPAGESIZE) - 1));
    .data : { *(.data .data.*) *(.sdata .sdata.*) } :data
    .bss : { *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) }
    _end = .;

    /DISCARD/ : { *(.comment) *(.note*) *(.pdr) *(.gnu.attributes) *(.MIPS.options) *(.MIPS.abiflags) *(.reginfo) }
}
