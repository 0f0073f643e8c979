// The boot command line: how its words are shared out, and the options that belong to no other subsystem.
#include "start.h"
#include <kavro/abi/mount.h>
#include <kavro/core/boot_option.h>
#include <kavro/core/log.h>
#include <kavro/core/resource.h>
#include <kavro/lib/ctype.h>
#include <kavro/lib/format.h>
#include <kavro/lib/span.h>
#include <kavro/lib/string.h>
#include <kavro/vfs/superblock.h>

// Cuts the command line at its blanks and offers the words to a table of handlers, each of which
// gets the text behind its own prefix and may refuse it. A word nobody takes goes to init, into
// the environment if it holds an equals sign and into the arguments if not. Words are cut in place
// and kept as pointers, so the line must be writable and must outlive init's vectors. get_option
// is the number parser that handlers share, and it moves the caller's pointer forward as it reads.
extern "C" const boot_option boot_option_table[], boot_option_table_end[];

namespace {

// What get_option returns when a comma followed the number, so that another may come.
constexpr int number_then_comma = 2;
constexpr int debug_loglevel = 10;

struct device_name {
    char prefix[8];
    dev_t first;
};

// clang-format off
BOOT_CONST constexpr device_name root_device_names[] = {
    {"nfs", 0x00ff}, {"hda", 0x0300}, {"hdb", 0x0340}, {"hdc", 0x1600}, {"hdd", 0x1640},
    {"hde", 0x2100}, {"hdf", 0x2140}, {"hdg", 0x2200}, {"hdh", 0x2240}, {"hdi", 0x3800},
    {"hdj", 0x3840}, {"hdk", 0x3900}, {"hdl", 0x3940}, {"hdm", 0x5800}, {"hdn", 0x5840},
    {"hdo", 0x5900}, {"hdp", 0x5940}, {"hdq", 0x5a00}, {"hdr", 0x5a40}, {"hds", 0x5b00},
    {"hdt", 0x5b40}, {"sda", 0x0800}, {"sdb", 0x0810}, {"sdc", 0x0820}, {"sdd", 0x0830},
    {"sde", 0x0840}, {"sdf", 0x0850}, {"sdg", 0x0860}, {"sdh", 0x0870}, {"sdi", 0x0880},
    {"sdj", 0x0890}, {"sdk", 0x08a0}, {"sdl", 0x08b0}, {"sdm", 0x08c0}, {"sdn", 0x08d0},
    {"sdo", 0x08e0}, {"sdp", 0x08f0}, {"ada", 0x1c00}, {"adb", 0x1c10}, {"adc", 0x1c20},
    {"add", 0x1c30}, {"ade", 0x1c40}, {"fd", 0x0200}, {"md", 0x0900}, {"xda", 0x0d00},
    {"xdb", 0x0d40}, {"ram", 0x0100}, {"rom", 0x3c00}, {"scd", 0x0b00}, {"mcd", 0x1700},
    {"cdu535", 0x1800}, {"sonycd", 0x1800}, {"aztcd", 0x1d00}, {"cm206cd", 0x2000}, {"gscd", 0x1000},
    {"sbpcd", 0x1900}, {"eda", 0x2400}, {"edb", 0x2440}, {"pda", 0x2d00}, {"pdb", 0x2d10},
    {"pdc", 0x2d20}, {"pdd", 0x2d30}, {"pcd", 0x2e00}, {"pf", 0x2f00}, {"apblock", 0x2600},
    {"ddv", 0x2700},
};
// clang-format on

resource reserve_records[4];

// Counts only the records that were really claimed. The records themselves are handed by reference
// to request_resource and, unlike this counter, are not marked as boot data.
BOOT_DATA size_t reserve_count;

// With "/dev/" the name is looked up and its decimal unit added to the first device: "/dev/sdb3"
// gives 0x0810 + 3 = 0x0813. A name without a unit adds 0. Without "/dev/" the whole text is a
// hexadecimal number, so "0801" gives 0x0801.
BOOT_CODE dev_t root_name_to_device(const char* name)
{
    const char* bare = after_prefix(name, "/dev/");
    if (!bare)
        return simple_strtoul(name, nullptr, 16);
    for (const device_name& known : root_device_names) {
        if (const char* unit = after_prefix(bare, known.prefix))
            return known.first + simple_strtoul(unit, nullptr, 10);
    }
    // A "/dev/" name that the table does not know is read as hexadecimal too.
    return simple_strtoul(bare, nullptr, 16);
}

BOOT_CODE bool option_profile(char* value)
{
    // The remainder keeps the shift within 0 to 31, so 33 becomes 1. Without a number the old
    // shift stays.
    if (int shift; get_option(&value, &shift))
        profile_shift = static_cast<unsigned>(shift) % 32;
    return true;
}
BOOT_OPTION("profile=", option_profile);

BOOT_CODE bool option_root(char* value)
{
    // Must see the value before "/dev/" is stripped, since that prefix decides between a name and
    // a number.
    ROOT_DEV = root_name_to_device(value);
    if (char* bare = after_prefix(value, "/dev/"))
        value = bare;
    // A second "root=" may be shorter than the first; clearing the buffer keeps the old tail from
    // showing behind it.
    memset(root_device_name, 0, sizeof root_device_name);
    for (text_writer name(root_device_name); *value && *value != ',' && !isspace(*value); value++)
        name.put(*value);
    return true;
}
BOOT_OPTION("root=", option_root);

BOOT_CODE bool option_ro(char* rest)
{
    // The prefix "ro" also matches "root=/dev/hda1", with "ot=/dev/hda1" left over. Refusing it
    // lets the search go on to the entry for "root=".
    if (*rest)
        return false;
    root_mount_flags |= MS_RDONLY;
    return true;
}
BOOT_OPTION("ro", option_ro);

BOOT_CODE bool option_rw(char* rest)
{
    if (*rest)
        return false;
    // Clears only this one flag. If both "ro" and "rw" are given, the later word wins.
    root_mount_flags &= ~MS_RDONLY;
    return true;
}
BOOT_OPTION("rw", option_rw);

BOOT_CODE bool option_debug(char* rest)
{
    if (*rest)
        return false;
    console_loglevel = debug_loglevel;
    return true;
}
BOOT_OPTION("debug", option_debug);

BOOT_CODE bool option_panic(char* value)
{
    // Base 0 lets the prefix choose the notation, so "0x10" means 16.
    panic_timeout = simple_strtoul(value, nullptr, 0);
    return true;
}
BOOT_OPTION("panic=", option_panic);

// "tty1,options"; a bare number is a serial port.
BOOT_CODE console_choice parse_console(char* value)
{
    console_choice choice = {};
    if (char* comma = strchr(value, ',')) {
        *comma = '\0';
        // Points into the command line, just behind the comma that was overwritten.
        choice.options = comma + 1;
    }
    text_writer name(choice.name);
    name.print("%s%s", isdigit(*value) ? "ttyS" : "", value);
    // The first digit ends the name and starts the index: "ttyS1,9600" gives "ttyS", 1 and "9600",
    // and "0" becomes "ttyS0" and then "ttyS" with 0. Without digits the index stays 0.
    if (char* digits = strpbrk(choice.name, "0123456789")) {
        choice.index = simple_strtoul(digits, nullptr, 10);
        *digits = '\0';
    }
    return choice;
}

BOOT_CODE bool option_console(char* value)
{
    console_choice wanted = parse_console(value);
    for (console_choice& known : preferred_consoles) {
        // A free slot takes the choice and then passes the comparison below, so one path selects
        // new and known consoles alike. A console named twice keeps its first options, and the
        // last one named is selected. With the table full, a new console changes nothing.
        if (known.name[0] == '\0')
            known = wanted;
        if (strings_equal(known.name, wanted.name) && known.index == wanted.index) {
            selected_console = &known - preferred_consoles;
            break;
        }
    }
    return true;
}
BOOT_OPTION("console=", option_console);

// Pairs of start and size, which drivers will find busy.
BOOT_CODE bool option_reserve(char* value)
{
    constexpr u32 last_port = 0xffff;
    int start, size;
    // A start without a comma behind it has no size, and ends the list.
    while (get_option(&value, &start) == number_then_comma && get_option(&value, &size) &&
           reserve_count < array_size(reserve_records)) {
        u32 first = start;
        resource& claim = reserve_records[reserve_count];
        // The end is inclusive: "0x300,0x20" claims 0x300 to 0x31f.
        claim = {.name = "reserved", .start = first, .end = first + size - 1};
        // Starts up to 0xffff are taken as ports, higher ones as memory. A refused claim does not
        // advance the count, so the next pair reuses its record.
        if (request_resource(first <= last_port ? ioport_resource : iomem_resource, claim) == 0)
            reserve_count++;
    }
    return true;
}
BOOT_OPTION("reserve=", option_reserve);

BOOT_CODE bool match_boot_option(char* word)
{
    for (const boot_option& option : span(boot_option_table, boot_option_table_end)) {
        // A handler that returns false has not used the word, and later entries with a matching
        // prefix still get their turn.
        if (char* rest = after_prefix(word, option.text); rest && option.handler(rest))
            return true;
    }
    return false;
}

// Every blank ends a word, so two make an empty one. `rest` is null behind the last.
BOOT_CODE char* cut_word(char*& rest)
{
    char* blank = strchr(rest, ' ');
    if (blank)
        *blank++ = '\0';
    // Gives the old position and moves `rest` on in one step: "a b" yields "a" with `rest` at "b",
    // then "b" with `rest` null.
    return exchange(rest, blank);
}

// One of init's two vectors, behind its built-in entries.
class word_list {
public:
    word_list(const char** slots, size_t built_in) : slots_(slots), built_in_(built_in), used_(built_in) {}
    // Ends the vector with a null on whichever path parse_boot_options returns, including the
    // early one.
    ~word_list() { slots_[used_] = nullptr; }

    // Forgets the added words by moving the count back; later words or the final null overwrite
    // the slots.
    void restart() { used_ = built_in_; }

    bool add(const char* word)
    {
        // The last slot is held back for the null that the destructor writes.
        if (used_ + 1 == init_vector_slots)
            return false;
        slots_[used_++] = word;
        return true;
    }

private:
    const char** slots_;
    size_t built_in_;
    size_t used_;
};

} // namespace

BOOT_CODE void parse_boot_options(char* line)
{
    // Leaves before the lists exist, so init's vectors stay untouched.
    if (*line == '\0')
        return;
    word_list arguments(init_argv, 1);
    word_list environment(init_envp, 2);
    while (line) {
        char* word = cut_word(line);
        if (const char* path = after_prefix(word, "init=")) {
            init_command_path = path;
            // Arguments ahead of "init=" are dropped: "single init=/bin/sh -x" passes only "-x".
            // Environment words stay.
            arguments.restart();
        } else if (!match_boot_option(word) && !(strchr(word, '=') ? environment : arguments).add(word)) {
            // A full vector ends the parse, and the words behind this one are not looked at.
            return;
        }
    }
}

// Returns 0 for no number, with the pointer left alone, 1 for a number, and 2 for a number and a
// comma, with the pointer behind the comma.
int get_option(char** text, int* value)
{
    char* start = *text;
    // The comparison is 1 for a leading minus, so the digit is looked for behind the sign; "-"
    // alone is no number.
    if (!start || !isdigit(start[*start == '-']))
        return 0;
    *value = simple_strtoul_signed(start, text, 0);
    if (**text != ',')
        return 1;
    ++*text;
    return number_then_comma;
}

// Fills `ints` from index 1 and puts how many were found in `ints[0]`: "5,6" gives 2, 5, 6.
// `count` includes that first element, so at most `count` - 1 numbers are stored. The result
// points at the unread text.
char* get_options(char* text, int count, int* ints)
{
    int stored = 0;
    for (int found = number_then_comma; found == number_then_comma && stored + 1 < count;) {
        found = get_option(&text, &ints[stored + 1]);
        stored += found != 0;
    }
    ints[0] = stored;
    return text;
}
