/* The boot image. The page below it holds the exception vectors. */
OUTPUT_ARCH(mips)
ENTRY(image_entry)

SECTIONS
{
    . = 0x80001000;

    .text : {
        _stext = .;
        KEEP(*(.text.image_entry))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }

    __ex_table : ALIGN(4) {
        __ex_table_begin = .;
        KEEP(*(__ex_table))
        __ex_table_end = .;
        __dbe_table_begin = .;
        KEEP(*(__dbe_table))
        __dbe_table_end = .;
    }
    _etext = .;

    /* Freed once the root is mounted. */
    .init.text : ALIGN(4096) {
        __init_begin = .;
        *(.init.text)
    }
    .init.data : {
        *(.init.rodata .init.data)

        /* The first option to take a word keeps it from those below. */
        . = ALIGN(4);
        boot_option_table = .;
        KEEP(*(".boot_option.profile="))
        KEEP(*(".boot_option.root="))
        KEEP(*(".boot_option.ro"))
        KEEP(*(".boot_option.rw"))
        KEEP(*(".boot_option.debug"))
        KEEP(*(".boot_option.panic="))
        KEEP(*(".boot_option.console="))
        KEEP(*(".boot_option.reserve="))
        KEEP(*(".boot_option.memfrac="))
        KEEP(*(".boot_option.ramdisk_start="))
        KEEP(*(".boot_option.load_ramdisk="))
        KEEP(*(".boot_option.prompt_ramdisk="))
        KEEP(*(".boot_option.ramdisk="))
        KEEP(*(".boot_option.ramdisk_size="))
        KEEP(*(".boot_option.ramdisk_blocksize="))
        KEEP(*(".boot_option."))
        KEEP(*(".boot_option.video="))
        KEEP(*(".boot_option.ether="))
        KEEP(*(.boot_option.*))
        boot_option_table_end = .;

        initcall_table = .;
        KEEP(*(.initcall.start_kswapd))
        KEEP(*(.initcall.start_flush_daemons))
        KEEP(*(.initcall.binfmt_script_init))
        KEEP(*(.initcall.binfmt_elf_init))
        KEEP(*(.initcall.block_setup_initcall))
        KEEP(*(.initcall.ext2_fs_init))
        KEEP(*(.initcall.fat_fs_init))
        KEEP(*(.initcall.vfat_fs_init))
        KEEP(*(.initcall.proc_fs_init))
        KEEP(*(.initcall.nls_cp437_init))
        KEEP(*(.initcall.rs_boot_init))
        KEEP(*(.initcall.rtc_dev_init))
        KEEP(*(.initcall.ppp_generic_init))
        KEEP(*(.initcall.ppp_async_register))
        KEEP(*(.initcall.*))
        initcall_table_end = .;
    }
    . = ALIGN(4096);
    __init_end = .;

    .data : {
        _sdata = .;
        *(SORT_BY_ALIGNMENT(.data*) .sdata*)
        _edata = .;
    }
    .bss : {
        . = ALIGN(16);
        __bss_begin = .;
        *(SORT_BY_ALIGNMENT(.bss*) .sbss* COMMON)
        . = ALIGN(16);
    }
    _end = .;

    /DISCARD/ : { *(.MIPS.abiflags .reginfo .pdr .mdebug.* .comment .note.* .eh_frame) }
}
