// The keyboard requests of the console terminals: translation and meta modes, lights, key maps,
// function-key strings and the accent table. Key values are exchanged with programs as the stored
// symbol XOR `key_typed`, so that a kind of key reads as type * 256 + value.

#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <kavro/abi/console.h>
#include <kavro/abi/errno.h>
#include <kavro/abi/keyboard.h>
#include <kavro/console/keyboard.h>
#include <kavro/console/vc.h>
#include <kavro/core/capability.h>
#include <kavro/core/softirq.h>
#include <kavro/lib/string.h>
#include <kavro/memory/slab.h>
#include <kavro/tty/tty.h>

// The first three return references into the state of each console, so kbd_ioctl both reads and
// changes the settings through them.
u8& kbd_mode_of(unsigned n);
bool& kbd_meta_escape_of(unsigned n);
u8& kbd_default_leds_of(unsigned n);
bool kbd_value_allowed(unsigned value, bool unicode);

namespace {

// All three are of type 2, in the form that programs see. value_no_map is read at index 0 of an
// absent map, and writing it there removes a map.
constexpr u16 value_hole = 0x0200, value_no_map = 0x027f, value_attention = 0x020f;

// The strings lie packed in the order of their function numbers, each with its zero byte, and
// set_string relies on that when it shifts them. This points to the built-in buffer until the
// strings outgrow it.
char* string_buffer = function_key_buffer;
unsigned string_buffer_size; // 0 until first needed: the built-in buffer
unsigned string_free;
bool string_free_known;

// The first call counts the strings in the built-in buffer along with their zero bytes. Afterwards
// set_string keeps string_free up to date, so the table is not scanned again.
unsigned free_space()
{
    if (!string_free_known) {
        string_buffer_size = function_key_buffer_size;
        unsigned used = 0;
        for (char* s : function_key_table)
            if (s)
                used += unsigned(strlen(s)) + 1;
        string_free = string_buffer_size - used;
        string_free_known = true;
    }
    return string_free;
}

char* end_of_strings()
{
    return string_buffer + (string_buffer_size - free_space());
}

bool is_shift(u16 symbol)
{
    return key_is_typed(symbol) && key_type_of(symbol) == kt_shift;
}

int get_entry(unsigned n, user_ptr<kbd_entry_record> argument)
{
    kbd_entry_record entry;
    if (copy_from_user(&entry, argument, sizeof entry))
        return -EFAULT;
    if (entry.index >= keys_per_map)
        return -EINVAL;
    u16 value;
    if (u16* map = keymap_table[entry.map]) {
        value = u16(map[entry.index] ^ key_typed);
        // From type 14 up the value is a character code, which is reported as a hole unless the
        // console is in Unicode mode.
        if (value >> 8 >= 14 && kbd_mode_of(n) != kbd_unicode)
            value = value_hole;
    } else {
        // Index 0 tells a program that the whole map is absent; the other keys of such a map read
        // as holes.
        value = entry.index ? value_hole : value_no_map;
    }
    return put_user(value, argument.field(&kbd_entry_record::value));
}

int set_entry(unsigned n, user_ptr<const kbd_entry_record> argument)
{
    kbd_entry_record entry;
    if (copy_from_user(&entry, argument, sizeof entry))
        return -EFAULT;
    if (entry.index >= keys_per_map)
        return -EINVAL;
    if (entry.index == 0 && entry.value == value_no_map) {
        // Map 0 stays, though the request reports success: kbd_recompute_modifiers reads that map
        // without testing for null.
        if (entry.map == 0)
            return 0;
        u16* map = keymap_table[entry.map];
        // The map leaves the table before it is freed, so a key event cannot pick up freed memory.
        keymap_table[entry.map] = nullptr;
        // The marker shows that the map was allocated further down in this function. A map without
        // it is only unlinked, neither freed nor counted.
        if (map && map[0] == key_map_marker) {
            kfree(map);
            keymap_count--;
        }
        return 0;
    }
    if (!kbd_value_allowed(entry.value, kbd_mode_of(n) == kbd_unicode))
        return -EINVAL;
    // Index 0 is where the marker lives, so a write to it succeeds without storing anything.
    if (entry.index == 0)
        return 0;
    u16*& map = keymap_table[entry.map];
    if (!map) {
        // Once keymap_count reaches key_map_count, another map needs the resource capability.
        if (keymap_count >= key_map_count && !capable(capability::sys_resource))
            return -EPERM;
        // The allocation can sleep, which is why map is tested again afterwards. The new map is
        // filled before it is linked, since key events can use it at once.
        auto* fresh = static_cast<u16*>(kmalloc(keys_per_map * sizeof(u16), MEM_KERNEL));
        if (!fresh)
            return -ENOMEM;
        fresh[0] = key_map_marker;
        for (unsigned k = 1; k < keys_per_map; k++)
            fresh[k] = key_hole;
        if (map) { // another task was quicker
            kfree(fresh);
        } else {
            map = fresh;
            keymap_count++;
        }
    }
    u16 old = map[entry.index];
    u16 symbol = u16(entry.value ^ key_typed);
    if (old == symbol)
        return 0;
    // Giving a key the secure attention function and taking it away both need the capability. An
    // unchanged symbol has already returned above, so writing back the same value does not need
    // it.
    if (((old ^ key_typed) == value_attention || entry.value == value_attention) &&
        !capable(capability::sys_admin))
        return -EPERM;
    map[entry.index] = symbol;
    // Modifiers are derived from map 0 alone, so only a change there can alter what a held key
    // counts as.
    if (entry.map == 0 && (is_shift(old) || is_shift(symbol)))
        kbd_recompute_modifiers();
    return 0;
}

int get_string(user_ptr<kbd_string_record> argument)
{
    u8 function;
    if (get_user(function, argument.field(&kbd_string_record::function)))
        return -EFAULT;
    const char* s = function_key_table[function];
    size_t length = s ? strlen(s) : 0;
    // At most 511 bytes and a zero byte are copied, starting one byte into the record, behind the
    // function number. A longer string is cut, and -EOVERFLOW is returned after the cut text has
    // been delivered.
    bool too_long = length > 511;
    if (too_long)
        length = 511;
    auto to = user_ptr<char>(argument.address() + 1);
    if (length && copy_to_user(to, s, length))
        return -EFAULT;
    if (put_user(char(0), user_ptr<char>(to.address() + length)))
        return -EFAULT;
    return too_long ? -EOVERFLOW : 0;
}

// Replaces one string by shifting all that follow it in the packed buffer, or by moving everything
// to a larger buffer. The whole record is read, so the argument must be readable to its full size
// even for a short string. An error leaves the old strings in place.
int set_string(user_ptr<const kbd_string_record> argument)
{
    auto* record = static_cast<kbd_string_record*>(kmalloc(sizeof(kbd_string_record), MEM_KERNEL));
    if (!record)
        return -ENOMEM;
    if (copy_from_user(record, argument, sizeof *record)) {
        kfree(record);
        return -EFAULT;
    }
    record->string[511] = 0;
    unsigned function = record->function;
    char* q = function_key_table[function];
    unsigned j = function + 1;
    // Looks for the next function that has a string. Its start, or the end of all strings, becomes
    // fj: the first byte that must move, and also the place for a string that did not exist
    // before.
    while (j < function_key_count && !function_key_table[j])
        j++;
    char* fj = j < function_key_count ? function_key_table[j] : end_of_strings();
    // The change in bytes: "ab" replaced by "abcd" gives 4 - 2 = 2, while a new "ab" gives 2 -
    // (-1) = 3, because its zero byte is added too.
    int delta = int(strlen(record->string)) - (q ? int(strlen(q)) : -1);
    unsigned space = free_space();
    unsigned used = string_buffer_size - space;
    // Held until the function returns, so that a key interrupt does not send a string that is half
    // moved. The allocation below must therefore be MEM_ATOMIC.
    irq_guard quiet;
    if (delta <= int(space)) {
        char* end = end_of_strings();
        // The two ranges can overlap, hence memmove. A negative delta closes the gap that a
        // shorter string leaves.
        memmove(fj + delta, fj, size_t(end - fj));
        for (unsigned k = j; k < function_key_count; k++)
            if (function_key_table[k])
                function_key_table[k] += delta;
        if (!q)
            function_key_table[function] = fj;
        string_free = unsigned(int(string_free) - delta);
    } else {
        // With 500 bytes in use and a delta of 20, the size doubles from 256 to 512 and on to
        // 1024.
        unsigned size = 256;
        while (size < used + unsigned(delta))
            size *= 2;
        auto* buffer = static_cast<char*>(kmalloc(size, MEM_ATOMIC));
        if (!buffer) {
            kfree(record);
            return -ENOMEM;
        }
        if (!q)
            function_key_table[function] = fj;
        size_t before = size_t(fj - string_buffer);
        memcpy(buffer, string_buffer, before);
        memcpy(buffer + before + delta, fj, used - before);
        for (unsigned k = 0; k < function_key_count; k++) {
            char* s = function_key_table[k];
            if (!s)
                continue;
            // Strings before fj keep their offset, and those from j on move up by delta, which
            // leaves the gap for the new text.
            size_t at = size_t(s - string_buffer);
            function_key_table[k] = buffer + at + (k >= j ? delta : 0);
        }
        // The built-in buffer did not come from kmalloc. By now the whole table points into the
        // new buffer, so the old one can go.
        if (string_buffer != function_key_buffer)
            kfree(string_buffer);
        // For 500 of 512 bytes in use, a delta of 20 and a new size of 1024, this is 12 - 20 +
        // 1024 - 512 = 504, which equals 1024 less the 520 now in use.
        string_free = string_free - unsigned(delta) + size - string_buffer_size;
        string_buffer = buffer;
        string_buffer_size = size;
    }
    strcpy(function_key_table[function], record->string);
    kfree(record);
    return 0;
}

// The count comes first and the entries follow at offset 4, three bytes each. The program must
// have room for accent_table_size entries.
int get_accents(user_ptr<kbd_accent_record> argument)
{
    if (put_user(u32(accent_table_size), argument.field(&kbd_accent_record::count)))
        return -EFAULT;
    if (copy_to_user(user_ptr<void>(argument.address() + 4), accent_table, accent_table_size * 3))
        return -EFAULT;
    return 0;
}

// The entries are copied before the size changes, so a fault leaves the table as it was.
int set_accents(user_ptr<const kbd_accent_record> argument)
{
    u32 count;
    if (get_user(count, argument.field(&kbd_accent_record::count)))
        return -EFAULT;
    // The largest table accepted has max_accents - 1 entries, and a count of 0 empties the table.
    // The limit also keeps count * 3 within the staged buffer.
    if (count >= max_accents)
        return -EINVAL;
    auto* staged = static_cast<accent_entry*>(kmalloc(max_accents * sizeof(accent_entry), MEM_KERNEL));
    if (!staged)
        return -ENOMEM;
    int result = -EFAULT;
    if (!copy_from_user(staged, user_ptr<const void>(argument.address() + 4), count * 3)) {
        // Table and size change together, so that kbd_combine_diacritic cannot search new entries
        // with the old size from an interrupt.
        irq_guard quiet;
        memcpy(accent_table, staged, count * 3);
        accent_table_size = count;
        result = 0;
    }
    kfree(staged);
    return result;
}

} // namespace

// Console n must have a record, because it is used before the request is looked at. -ENOIOCTLCMD
// tells the caller that the request is not one of those handled here.
long kbd_ioctl(tty& terminal, unsigned n, bool perm, unsigned request, unsigned long argument)
{
    kbd_modes& modes = vt_record_table[n]->keyboard;
    switch (request) {
    case KD_GET_LED:
        return put_user(u8(kbd_get_led_value()), user_ptr<u8>(argument));
    case KD_SET_LED:
        if (!perm)
            return -EPERM;
        kbd_set_led_value(n, unsigned(argument));
        return 0;
    case KD_GET_KB_MODE: {
        // Ordered by the kbdmode values, which index it directly.
        static constexpr int names[4] = {K_XLATE, K_MEDIUMRAW, K_RAW, K_UNICODE};
        return put_user(names[kbd_mode_of(n) & 3], user_ptr<int>(argument));
    }
    case KD_SET_KB_MODE:
        if (!perm)
            return -EPERM;
        switch (argument) {
        case K_RAW:
            kbd_mode_of(n) = kbd_raw;
            break;
        case K_XLATE:
            kbd_mode_of(n) = kbd_translate;
            // The raw modes pass over sticky keys, so the modifiers are rebuilt from the keys that
            // are down now.
            kbd_recompute_modifiers();
            break;
        case K_MEDIUMRAW:
            kbd_mode_of(n) = kbd_medium_raw;
            break;
        case K_UNICODE:
            kbd_mode_of(n) = kbd_unicode;
            kbd_recompute_modifiers();
            break;
        default:
            return -EINVAL;
        }
        // Input waiting from the old mode, raw codes for example, would be misread in the new one,
        // so it is discarded.
        if (terminal.ldisc.flush_buffer)
            terminal.ldisc.flush_buffer(terminal);
        return 0;
    case KD_GET_KB_ENTRY:
        return get_entry(n, user_ptr<kbd_entry_record>(argument));
    case KD_SET_KB_ENTRY:
        if (!perm)
            return -EPERM;
        return set_entry(n, user_ptr<const kbd_entry_record>(argument));
    case KD_GET_KB_STRING:
        return get_string(user_ptr<kbd_string_record>(argument));
    case KD_SET_KB_STRING:
        if (!perm)
            return -EPERM;
        return set_string(user_ptr<const kbd_string_record>(argument));
    case KD_GET_KB_DIACR:
        return get_accents(user_ptr<kbd_accent_record>(argument));
    case KD_SET_KB_DIACR:
        if (!perm)
            return -EPERM;
        return set_accents(user_ptr<const kbd_accent_record>(argument));
    case KD_GET_KEYCODE: {
        kbd_keycode_record record;
        if (copy_from_user(&record, user_ptr<const void>(argument), sizeof record))
            return -EFAULT;
        int keycode = kbd_get_keycode(record.scancode);
        // A negative result is an error code and is passed on; otherwise only the keycode field is
        // written back.
        if (keycode < 0)
            return keycode;
        return put_user(u32(keycode), user_ptr<u32>(argument + offsetof(kbd_keycode_record, keycode)));
    }
    case KD_SET_KEYCODE: {
        if (!perm)
            return -EPERM;
        kbd_keycode_record record;
        if (copy_from_user(&record, user_ptr<const void>(argument), sizeof record))
            return -EFAULT;
        return kbd_set_keycode(record.scancode, record.keycode);
    }
    case KD_GET_KB_META:
        return put_user(kbd_meta_escape_of(n) ? K_ESCPREFIX : K_METABIT, user_ptr<int>(argument));
    case KD_SET_KB_META:
        if (argument != unsigned(K_METABIT) && argument != unsigned(K_ESCPREFIX))
            return -EINVAL;
        kbd_meta_escape_of(n) = argument == unsigned(K_ESCPREFIX);
        return 0;
    case KD_GET_KB_LED:
        return put_user(u8((modes.leds & 7) | kbd_default_leds_of(n) << 4), user_ptr<u8>(argument));
    case KD_SET_KB_LED:
        if (!perm)
            return -EPERM;
        // Bits 0 to 2 are the lock flags and bits 4 to 6 the defaults: 0x25 sets flags 5 and
        // defaults 2. A bit outside these is refused before anything changes.
        if (argument & ~0x77ul)
            return -EINVAL;
        modes.leds = u8((modes.leds & ~7u) | (argument & 7));
        kbd_default_leds_of(n) = u8((argument >> 4) & 7);
        // The flags alone do not move the lights; the tasklet compares them with the value last
        // sent.
        tasklet_queue(keyboard_tasklet);
        return 0;
    default:
        return -ENOIOCTLCMD;
    }
}
