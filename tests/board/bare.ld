/* Bare-metal programs: the vectors where the processor looks for them, the program above the loader's page. */
OUTPUT_ARCH(mips)
ENTRY(start)

SECTIONS
{
    . = 0x80000000;
    .vectors.refill : { KEEP(*(.vectors.refill)) }
    . = 0x80000180;
    .vectors.general : { KEEP(*(.vectors.general)) }

    . = 0x80001000;
    .text : {
        KEEP(*(.text.start))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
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
