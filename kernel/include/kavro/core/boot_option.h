// Words of the command line that a subsystem takes for itself.
//
//     BOOT_CODE bool option_panic(char* value) { ...; return true; }
//     BOOT_OPTION("panic=", option_panic);
//
// A word is offered to every option whose text it begins with, until a handler takes it; arch/kernel.ld
// gives the order, by text. Handlers run with interrupts off and before any allocator, so they only
// record values. The word's memory stays.
#pragma once

#include <kavro/lib/types.h>

struct boot_option {
    const char* text;
    bool (*handler)(char* rest);
};

#define BOOT_OPTION(text, handler) BOOT_OPTION_AT(__LINE__, text, handler)
#define BOOT_OPTION_AT(line, text, handler) BOOT_OPTION_NAMED(line, text, handler)
#define BOOT_OPTION_NAMED(line, text, handler)                                                               \
    [[gnu::used, gnu::section(".boot_option." text)]] static constinit boot_option boot_option_##line = {    \
        text, handler}

// Reads one integer and moves `text` behind it: 0 when there is none, 1 when there is, 2 when a comma
// follows, which is skipped too.
int get_option(char** text, int* value);

// Reads a comma-separated list into ints[1] to ints[count - 1] and its length into ints[0]. Returns where
// it stopped.
char* get_options(char* text, int count, int* ints);

// What "profile=" set up: one counter for every 2^`profile_shift` bytes of code, or a null buffer.
extern unsigned profile_shift;
extern unsigned profile_length;
extern u32* profile_buffer;

// The first line of the log, and the text of /proc/version.
extern const char version_banner[];
