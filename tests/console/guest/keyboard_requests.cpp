// Runs as init: the keyboard requests of a console terminal. Translation and meta modes, key-map
// entries, function-key strings, the accent table and the lights, with bad addresses and values.
#include <kavro/abi/keyboard.h>
#include <kavro/abi/mman.h>
#include <runtime/runtime.h>
#include <support/check.h>
#include <support/child.h>
#include <support/guest_calls.h>

namespace {

// Sends the keyboard ioctls of /dev/tty1 and checks each answer and the state read back. Every
// call goes through the two request functions, which give 0 or a negative errno. The functions run
// in order on one terminal and lean on what earlier ones leave: entries needs the translated mode
// that modes puts back, and unprivileged expects the letter from entries, the string "hello" from
// function_strings and the saved table from accent_table. The records that the helpers fill are
// globals, so a later call overwrites an earlier answer.
int request(int fd, unsigned what, long argument = 0)
{
    return outcome(ioctl(fd, what, argument));
}

// A plain 0 would fit both overloads equally well and not compile, so calls that pass zero or a
// null address write 0l.
int request(int fd, unsigned what, const void* argument)
{
    return request(fd, what, long(argument));
}

// Value and error share one int: 0x0b61 is an entry, -EINVAL a refusal.
int entry(int fd, u8 map, u8 index)
{
    kbd_entry_record record = {map, index, 0};
    int result = request(fd, KD_GET_KB_ENTRY, &record);
    return result ? result : record.value;
}

int set_entry(int fd, u8 map, u8 index, u16 value)
{
    kbd_entry_record record = {map, index, value};
    return request(fd, KD_SET_KB_ENTRY, &record);
}

// Shared by string_of and set_string. The pointer that string_of gives back points in here, so
// compare it before the next call of either.
kbd_string_record strings;

const char* string_of(int fd, u8 function)
{
    strings.function = function;
    // Marks the buffer as not empty, so that an empty answer must come from the kernel and not
    // from an earlier set_string.
    strings.string[0] = 1;
    return request(fd, KD_GET_KB_STRING, &strings) == 0 ? strings.string : "(failed)";
}

int set_string(int fd, u8 function, const char* text)
{
    strings.function = function;
    // The text and its final zero must fit the record; the longest one used here takes 400 bytes.
    strcpy(strings.string, text);
    return request(fd, KD_SET_KB_STRING, &strings);
}

// saved_accents keeps the table found at the start, to be put back after the changes.
kbd_accent_record accents, saved_accents;

void modes(int fd)
{
    int mode = -1;
    CHECK_EQ(request(fd, KD_GET_KB_MODE, &mode), 0);
    CHECK_EQ(mode, K_XLATE);
    // K_XLATE stands last, so the loop ends in the mode the terminal started with.
    static constexpr int wanted_modes[] = {K_RAW, K_MEDIUMRAW, K_UNICODE, K_XLATE};
    for (int wanted : wanted_modes) {
        CHECK_EQ(request(fd, KD_SET_KB_MODE, wanted), 0);
        CHECK_EQ(request(fd, KD_GET_KB_MODE, &mode), 0);
        CHECK_EQ(mode, wanted);
    }
    CHECK_EQ(request(fd, KD_SET_KB_MODE, 4), -EINVAL);
    CHECK_EQ(request(fd, KD_GET_KB_MODE, 0l), -EFAULT);

    int meta = 0;
    CHECK_EQ(request(fd, KD_GET_KB_META, &meta), 0);
    CHECK_EQ(meta, K_ESCPREFIX);
    CHECK_EQ(request(fd, KD_SET_KB_META, K_METABIT), 0);
    CHECK_EQ(request(fd, KD_GET_KB_META, &meta), 0);
    CHECK_EQ(meta, K_METABIT);
    CHECK_EQ(request(fd, KD_SET_KB_META, 5), -EINVAL);
    CHECK_EQ(request(fd, KD_SET_KB_META, K_ESCPREFIX), 0);

    u8 leds = 0xff;
    // 0x88, bits 3 and 7, is refused; 0x21, bits 0 and 5, is taken and read back over the 0xff set
    // above.
    CHECK_EQ(request(fd, KD_SET_KB_LED, 0x88), -EINVAL);
    CHECK_EQ(request(fd, KD_SET_KB_LED, 0x21), 0);
    CHECK_EQ(request(fd, KD_GET_KB_LED, &leds), 0);
    CHECK_EQ(leds, 0x21);
    CHECK_EQ(request(fd, KD_SET_KB_LED, 0l), 0);
}

void entries(int fd)
{
    // The high byte is the kind and the low byte the value: 0x0b61 is kind 0x0b with 'a' (0x61),
    // and alt-a below has the same low byte under kind 8.
    CHECK_EQ(entry(fd, 0, 30), 0x0b61); // a letter
    CHECK_EQ(entry(fd, 0, 42), 0x0700); // shift
    CHECK_EQ(entry(fd, 1, 2), 0x0021);  // shift-1
    CHECK_EQ(entry(fd, 8, 30), 0x0861); // alt-a: meta
    // Index 0 tells of the map itself: 0x027f when there is none, 0x027e once one has been made.
    // Other keys of a missing map read 0x0200.
    CHECK_EQ(entry(fd, 3, 0), 0x027f);  // no such map
    CHECK_EQ(entry(fd, 3, 5), 0x0200);
    CHECK_EQ(entry(fd, 0, 128), -EINVAL);
    CHECK_EQ(request(fd, KD_GET_KB_ENTRY, 0l), -EFAULT);

    // A new map, then removed again.
    CHECK_EQ(set_entry(fd, 3, 30, 0x0062), 0);
    CHECK_EQ(entry(fd, 3, 30), 0x0062);
    // Setting one key made the whole map, and the keys not set read as they did without it.
    CHECK_EQ(entry(fd, 3, 31), 0x0200);
    CHECK_EQ(entry(fd, 3, 0), 0x027e);
    // Writing to key 0 the value that a missing map reads as is what removes the map.
    CHECK_EQ(set_entry(fd, 3, 0, 0x027f), 0);
    CHECK_EQ(entry(fd, 3, 0), 0x027f);
    // The plain map is never removed, and key 0 takes nothing else.
    CHECK_EQ(set_entry(fd, 0, 0, 0x027f), 0);
    CHECK_EQ(entry(fd, 0, 30), 0x0b61);
    CHECK_EQ(set_entry(fd, 0, 0, 0x0061), 0);
    // The request above answered 0 yet stored nothing, so only reading back shows the outcome.
    CHECK_EQ(entry(fd, 0, 0), 0x0200);
    // Values past their kind's range, and kinds past the last one outside Unicode mode.
    CHECK_EQ(set_entry(fd, 0, 30, 0x0214), -EINVAL);
    CHECK_EQ(set_entry(fd, 0, 30, 0x0306), 0);
    CHECK_EQ(set_entry(fd, 0, 30, 0x0314), -EINVAL);
    CHECK_EQ(set_entry(fd, 0, 30, 0x0e00), -EINVAL);
    // 0x0306 was accepted and replaced the letter; unprivileged later expects 0x0b61 here.
    CHECK_EQ(set_entry(fd, 0, 30, 0x0b61), 0);
}

// page_end is the first byte past the mapped page, so a record at page_end - 1 has a single byte
// that can be reached.
void function_strings(int fd, char* page_end)
{
    CHECK_EQ(strcmp(string_of(fd, 0), "\033[[A"), 0);
    CHECK_EQ(strcmp(string_of(fd, 29), "\033[P"), 0);
    CHECK_EQ(strcmp(string_of(fd, 27), ""), 0);
    // A record whose string cannot be written.
    CHECK_EQ(request(fd, KD_GET_KB_STRING, page_end - 1), -EFAULT);

    CHECK_EQ(set_string(fd, 5, "hello"), 0);
    CHECK_EQ(set_string(fd, 40, "new"), 0);
    static char long_text[400];
    // The array is static and starts as zeros, so filling 399 of its 400 bytes leaves the
    // terminator.
    memset(long_text, 'x', sizeof long_text - 1);
    CHECK_EQ(set_string(fd, 200, long_text), 0);
    CHECK_EQ(set_string(fd, 0, ""), 0);
    // Read back only after all the sets, so that a long string or an emptied one that disturbed
    // its neighbours would show; 1 and 29 were never set.
    CHECK_EQ(strcmp(string_of(fd, 5), "hello"), 0);
    CHECK_EQ(strcmp(string_of(fd, 40), "new"), 0);
    CHECK_EQ(strcmp(string_of(fd, 200), long_text), 0);
    CHECK_EQ(strcmp(string_of(fd, 0), ""), 0);
    CHECK_EQ(strcmp(string_of(fd, 1), "\033[[B"), 0);
    CHECK_EQ(strcmp(string_of(fd, 29), "\033[P"), 0);
    CHECK_EQ(set_string(fd, 0, "\033[[A"), 0);
    CHECK_EQ(strcmp(string_of(fd, 0), "\033[[A"), 0);
}

void accent_table(int fd, char* page_end)
{
    CHECK_EQ(request(fd, KD_GET_KB_DIACR, &saved_accents), 0);
    CHECK_EQ(saved_accents.count, 68u);
    CHECK_EQ(saved_accents.entries[0].diacritic, '`');
    CHECK_EQ(saved_accents.entries[0].base, 'A');
    CHECK_EQ(saved_accents.entries[0].result, 0xc0);

    // Entries that cannot be read leave the table as it was.
    auto* bad = reinterpret_cast<kbd_accent_record*>(page_end - 10);
    // Ten bytes are mapped from here: room for the count, but not for ten entries of three values
    // each.
    bad->count = 10;
    CHECK_EQ(request(fd, KD_SET_KB_DIACR, bad), -EFAULT);
    CHECK_EQ(request(fd, KD_GET_KB_DIACR, &accents), 0);
    CHECK_EQ(accents.count, 68u);
    // This compares the unused entries too. It holds because both records began as zeros and only
    // this same request has written to them.
    CHECK_EQ(memcmp(&accents, &saved_accents, sizeof accents), 0);

    accents.count = 256;
    CHECK_EQ(request(fd, KD_SET_KB_DIACR, &accents), -EINVAL);
    accents.count = 1;
    accents.entries[0] = {'*', 'a', 0xe5};
    CHECK_EQ(request(fd, KD_SET_KB_DIACR, &accents), 0);
    CHECK_EQ(request(fd, KD_GET_KB_DIACR, &accents), 0);
    CHECK_EQ(accents.count, 1u);
    CHECK_EQ(accents.entries[0].diacritic, '*');
    // Puts the 68 entries back in place of the single one.
    CHECK_EQ(request(fd, KD_SET_KB_DIACR, &saved_accents), 0);

    // No keyboard driver answers for key codes.
    kbd_keycode_record keycode = {30, 0};
    CHECK_EQ(request(fd, KD_GET_KEYCODE, &keycode), -EINVAL);
    CHECK_EQ(request(fd, KD_SET_KEYCODE, &keycode), -EINVAL);
}

// A user without privilege reads the tables but changes nothing, except the meta mode, which anyone may.
void unprivileged(int fd)
{
    // Giving up root cannot be undone, so it happens in a child. The descriptor was opened as
    // root, which shows that the right is checked at each request and not only at open.
    run_in_child([&] {
        CHECK_EQ(setuid(1000), 0);
        CHECK_EQ(request(fd, KD_SET_KB_MODE, long(K_RAW)), -EPERM);
        CHECK_EQ(set_entry(fd, 0, 30, 0x0062), -EPERM);
        CHECK_EQ(set_string(fd, 5, "x"), -EPERM);
        CHECK_EQ(request(fd, KD_SET_KB_DIACR, &saved_accents), -EPERM);
        CHECK_EQ(request(fd, KD_SET_KB_LED, 0l), -EPERM);
        // The refused calls carried other values, 0x0062 and "x", so the old ones here prove that
        // nothing was stored.
        CHECK_EQ(entry(fd, 0, 30), 0x0b61);
        CHECK_EQ(strcmp(string_of(fd, 5), "hello"), 0);
        CHECK_EQ(request(fd, KD_SET_KB_META, long(K_ESCPREFIX)), 0);
    });
}

} // namespace

int main(int, char**, char**)
{
    int fd = open("/dev/tty1", O_RDWR);
    CHECK(fd >= 0);
    // Two pages are mapped and the second is given back, so that pages + 4096 is an address where
    // the kernel's copies must fail.
    auto* pages =
        static_cast<char*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    CHECK_EQ(munmap(pages + 4096, 4096), 0);
    modes(fd);
    entries(fd);
    function_strings(fd, pages + 4096);
    accent_table(fd, pages + 4096);
    unprivileged(fd);
    checks_done();
    return 0;
}
