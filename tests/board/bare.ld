/* Bare-metal programs: the vectors where the processor looks for them, the program above the loader's page. */
OUTPUT_ARCH(mips)
ENTRY(start)

/* The loader's arguments lie between the vectors and the program, outside both. */
PHDRS
{
    vectors PT_LOAD;
    program PT_LOAD;
}

SECTIONS
{
    . = 0x80000000;
    .vectors.refill : { KEEP(*(.vectors.refill)) } :vectors
    . = 0x80000180;
    .vectors.general : { KEEP(*(.vectors.general)) } :vectors

    . = 0x80001000;
    .text : {
        KEEP(*(.text.start))
        *(.text .text.*)
    } :program
    .rodata : { *(.rodata .rodata.*) }
    /* Code that a program may treat as freed after its start, in whole pages. */
    .init.text : ALIGN(4096) {
        __init_begin = .;
        *(.init.text)
        . = ALIGN(4096);
        __init_end = .;
    }
    .data : { *(.data .data.* .sdata .sdata.*) }
    .bss : {
        . = ALIGN(16);
        __bss_begin = .;
        *(.bss .bss.* .sbss .sbss.* COMMON)
        . = ALIGN(16);
    }
    _end = .;

    /DISCARD/ : { *(.MIPS.abiflags .reginfo .pdr .mdebug.* .comment .note.* .eh_frame) }
}
