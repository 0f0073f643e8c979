// The US layout: the key maps that are present at start, the function-key strings and the Latin-1
// accent table. Key codes are those of the PC keyboard's first scan-code set.

#include <kavro/console/keyboard.h>

namespace {

// Builds, at compile time, seven tables that say what each key code produces while certain
// modifiers are held, and publishes them in keymap_table under the bits of those modifiers. A
// builder starts from fill_common, or from a copy of the plain map, and then overwrites single
// keys, so the later assignment wins and the order matters. Keys of type kt_function carry an
// index into function_key_table, which points into one writable buffer of strings. The accent
// table stands apart and turns a pair of characters into one Latin-1 character.
struct key_map {
    u16 keys[keys_per_map];
};

constexpr u16 latin(unsigned c)
{
    return key_symbol(kt_latin, c);
}

constexpr const char digit_row[] = "1234567890-=";
constexpr const char digit_row_shifted[] = "!@#$%^&*()_+";
constexpr const char top_row[] = "qwertyuiop";
constexpr const char home_row[] = "asdfghjkl";
constexpr const char bottom_row[] = "zxcvbnm";

// Key code of each keypad digit 0..9.
constexpr u8 keypad_digit_keys[10] = {82, 79, 80, 81, 75, 76, 77, 71, 72, 73};

// The ranges are the three letter rows, with 10, 9 and 7 keys, 26 in all. They must agree with
// letter_of and with the row strings.
constexpr bool is_letter_key(unsigned k)
{
    return (k >= 16 && k <= 25) || (k >= 30 && k <= 38) || (k >= 44 && k <= 50);
}

// Call it just for keys that is_letter_key accepts: 30 gives a and 50 gives m, while another code
// would index outside the row strings.
constexpr char letter_of(unsigned k)
{
    if (k >= 16 && k <= 25)
        return top_row[k - 16];
    if (k >= 30 && k <= 38)
        return home_row[k - 30];
    return bottom_row[k - 44];
}

// Gives each letter key what `symbol_of` makes of its lower-case letter.
template <typename Symbol>
constexpr void fill_letters(key_map& m, Symbol symbol_of)
{
    for (unsigned k = 0; k < keys_per_map; k++)
        if (is_letter_key(k))
            m.keys[k] = symbol_of(letter_of(k));
}

// The code that control makes of a letter: a is 1, z is 26.
constexpr u8 control_code(char letter)
{
    return u8(letter - 'a' + 1);
}

// What control makes of the letters and of 2 [ ] \ and -, with shift held or not.
constexpr void fill_control_keys(key_map& m)
{
    fill_letters(m, [](char letter) { return latin(control_code(letter)); });
    m.keys[3] = latin(0);
    m.keys[12] = latin(31);
    m.keys[26] = latin(27);
    m.keys[27] = latin(29);
    m.keys[43] = latin(28);
}

// Keys that act alike in every map: modifiers, enter, keypad, cursor and editing keys.
constexpr void fill_common(key_map& m)
{
    // Overwrites the whole map, so fill_common must run before anything else is assigned. Keys
    // that get no meaning later stay key_hole.
    for (auto& key : m.keys)
        key = key_hole;
    m.keys[28] = key_symbol(kt_special, special_enter);
    m.keys[29] = m.keys[97] = key_symbol(kt_shift, modifier_control);
    m.keys[42] = m.keys[54] = key_symbol(kt_shift, modifier_shift);
    m.keys[56] = key_symbol(kt_shift, modifier_alt);
    m.keys[100] = key_symbol(kt_shift, modifier_altgr);
    m.keys[58] = key_symbol(kt_special, special_caps_lock);
    m.keys[69] = key_symbol(kt_special, special_num_lock);
    m.keys[70] = key_symbol(kt_special, special_hold);
    // The two arrays run side by side and must keep the same length and order: key 71 gets 7 and
    // key 82 gets 0.
    constexpr u8 keypad_keys[] = {71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83};
    constexpr u8 keypad_values[] = {7, 8, 9, 11, 4, 5, 6, 10, 1, 2, 3, 0, 16};
    for (unsigned i = 0; i < sizeof keypad_keys; i++)
        m.keys[keypad_keys[i]] = key_symbol(kt_keypad, keypad_values[i]);
    m.keys[55] = key_symbol(kt_keypad, 12);
    m.keys[96] = key_symbol(kt_keypad, 14);
    m.keys[98] = key_symbol(kt_keypad, 13);
    m.keys[118] = key_symbol(kt_keypad, 17);
    m.keys[84] = key_symbol(kt_special, special_last_console);
    m.keys[101] = key_symbol(kt_special, special_break);
    m.keys[102] = key_symbol(kt_function, editing_find);
    m.keys[103] = key_symbol(kt_cursor, cursor_up);
    m.keys[104] = key_symbol(kt_function, editing_prior);
    m.keys[105] = key_symbol(kt_cursor, cursor_left);
    m.keys[106] = key_symbol(kt_cursor, cursor_right);
    m.keys[107] = key_symbol(kt_function, editing_select);
    m.keys[108] = key_symbol(kt_cursor, cursor_down);
    m.keys[109] = key_symbol(kt_function, editing_next);
    m.keys[110] = key_symbol(kt_function, editing_insert);
    m.keys[111] = key_symbol(kt_function, editing_remove);
    m.keys[112] = key_symbol(kt_function, 26);
    // Indexes 27 and 28 are null in function_key_table, so keys 115 and 116 have no string at
    // start.
    constexpr u8 extra_functions[] = {12, 13, 27, 28, 16};
    for (unsigned i = 0; i < 5; i++)
        m.keys[113 + i] = key_symbol(kt_function, extra_functions[i]);
    m.keys[119] = key_symbol(kt_function, 29);
}

// F1 to F10 are key codes 59 to 68, but F11 and F12 sit apart at 87 and 88. With first 12, F1 gets
// value 12 and F12 gets 23.
constexpr void fill_function_keys(key_map& m, unsigned type, unsigned first)
{
    for (unsigned i = 0; i < 10; i++)
        m.keys[59 + i] = key_symbol(type, first + i);
    m.keys[87] = key_symbol(type, first + 10);
    m.keys[88] = key_symbol(type, first + 11);
}

constexpr key_map build_plain()
{
    key_map m{};
    fill_common(m);
    m.keys[1] = latin(27);
    for (unsigned i = 0; i < 12; i++)
        m.keys[2 + i] = latin(u8(digit_row[i]));
    m.keys[14] = latin(127);
    m.keys[15] = latin(9);
    fill_letters(m, [](char letter) { return key_symbol(kt_letter, u8(letter)); });
    m.keys[26] = latin('[');
    m.keys[27] = latin(']');
    m.keys[39] = latin(';');
    m.keys[40] = latin('\'');
    m.keys[41] = latin('`');
    m.keys[43] = latin('\\');
    m.keys[51] = latin(',');
    m.keys[52] = latin('.');
    m.keys[53] = latin('/');
    m.keys[57] = latin(' ');
    m.keys[86] = latin('<');
    m.keys[99] = latin(28);
    fill_function_keys(m, kt_function, 0);
    return m;
}

// Starts from a copy of the plain map, so keys not named here, such as space, tab and F11, act the
// same with shift held.
constexpr key_map build_shift()
{
    key_map m = build_plain();
    for (unsigned i = 0; i < 12; i++)
        m.keys[2 + i] = latin(u8(digit_row_shifted[i]));
    fill_letters(m, [](char letter) { return key_symbol(kt_letter, u8(letter - 'a' + 'A')); });
    m.keys[26] = latin('{');
    m.keys[27] = latin('}');
    m.keys[39] = latin(':');
    m.keys[40] = latin('"');
    m.keys[41] = latin('~');
    m.keys[43] = latin('|');
    m.keys[51] = latin('<');
    m.keys[52] = latin('>');
    m.keys[53] = latin('?');
    m.keys[86] = latin('>');
    // Shifted F1 to F10 take strings 10 to 19, so shift with F1 sends what F11 sends.
    for (unsigned i = 0; i < 10; i++)
        m.keys[59 + i] = key_symbol(kt_function, 10 + i);
    m.keys[69] = key_symbol(kt_special, special_bare_num_lock);
    m.keys[70] = key_symbol(kt_special, special_show_memory);
    m.keys[104] = key_symbol(kt_special, special_scroll_back);
    m.keys[109] = key_symbol(kt_special, special_scroll_forward);
    return m;
}

constexpr key_map build_altgr()
{
    key_map m{};
    fill_common(m);
    fill_function_keys(m, kt_console, 12);
    // A digit gets 10 plus its value and the letters a to f get 20 to 25, that is 10 plus the
    // hexadecimal digit. The alt map gives 0 to 9 to the same keypad keys, so the value alone
    // tells the two kinds of entry apart.
    for (unsigned d = 0; d < 10; d++)
        m.keys[keypad_digit_keys[d]] = key_symbol(kt_ascii, 10 + d);
    constexpr u8 hex_letter_keys[] = {30, 48, 46, 32, 18, 33}; // a b c d e f
    for (unsigned i = 0; i < 6; i++)
        m.keys[hex_letter_keys[i]] = key_symbol(kt_ascii, 20 + i);
    m.keys[70] = key_symbol(kt_special, special_show_registers);
    m.keys[3] = latin('@');
    m.keys[8] = latin('{');
    m.keys[9] = latin('[');
    m.keys[10] = latin(']');
    m.keys[11] = latin('}');
    m.keys[12] = latin('\\');
    m.keys[13] = latin('~');
    m.keys[26] = latin('~');
    m.keys[86] = latin('|');
    return m;
}

constexpr key_map build_control()
{
    key_map m{};
    fill_common(m);
    fill_function_keys(m, kt_function, 0);
    fill_control_keys(m);
    m.keys[1] = latin(27);
    m.keys[57] = latin(0);
    for (unsigned i = 0; i < 5; i++)
        m.keys[4 + i] = latin(27 + i);
    m.keys[9] = m.keys[53] = latin(127);
    m.keys[14] = latin(8);
    m.keys[15] = latin(9);
    m.keys[40] = latin(7);
    m.keys[41] = latin(0);
    m.keys[70] = key_symbol(kt_special, special_show_tasks);
    m.keys[52] = key_symbol(kt_special, special_compose);
    return m;
}

constexpr key_map build_shift_control()
{
    // Function keys, space, tab and the digits other than 2 stay key_hole in this map.
    key_map m{};
    fill_common(m);
    fill_control_keys(m);
    return m;
}

constexpr key_map build_alt()
{
    key_map plain = build_plain();
    key_map m{};
    fill_common(m);
    for (unsigned k = 0; k < keys_per_map; k++) {
        // Keys that produce a character in the plain map keep its low byte and change type: key 30
        // goes from the letter a to meta a. Enter, keypad and cursor keys have other types and
        // keep what fill_common gave them.
        unsigned type = key_type_of(plain.keys[k]);
        if (type == kt_latin || type == kt_letter)
            m.keys[k] = key_symbol(kt_meta, plain.keys[k] & 0xff);
    }
    fill_function_keys(m, kt_console, 0);
    for (unsigned d = 0; d < 10; d++)
        m.keys[keypad_digit_keys[d]] = key_symbol(kt_ascii, d);
    m.keys[105] = key_symbol(kt_special, special_previous_console);
    m.keys[106] = key_symbol(kt_special, special_next_console);
    return m;
}

constexpr key_map build_control_alt()
{
    key_map m{};
    fill_common(m);
    // Both modifiers show in the result: a becomes control code 1 with the meta type.
    fill_letters(m, [](char letter) { return key_symbol(kt_meta, control_code(letter)); });
    fill_function_keys(m, kt_console, 0);
    // Key 83 is the keypad's point and 111 the separate remove key. fill_common gives both another
    // meaning, so this must come after it.
    m.keys[83] = m.keys[111] = key_symbol(kt_special, special_reboot);
    return m;
}

// constinit has the compiler check that the maps need no code at start, yet leaves them writable,
// as the plain u16 pointers in keymap_table require.
constinit key_map plain_map = build_plain();
constinit key_map shift_map = build_shift();
constinit key_map altgr_map = build_altgr();
constinit key_map control_map = build_control();
constinit key_map shift_control_map = build_shift_control();
constinit key_map alt_map = build_alt();
constinit key_map control_alt_map = build_control_alt();

} // namespace

// Bit n of the index: modifier n is held (0 shift, 1 altgr, 2 control, 3 alt).
u16* keymap_table[key_map_count] = {
    plain_map.keys,
    shift_map.keys,
    altgr_map.keys,
    nullptr,
    control_map.keys,
    shift_control_map.keys,
    nullptr,
    nullptr,
    alt_map.keys,
    nullptr,
    nullptr,
    nullptr,
    control_alt_map.keys,
};
// The number of entries above that are not null, at indexes 0, 1, 2, 4, 5, 8 and 12; control with
// alt is 4 + 8. It must change along with the table.
unsigned keymap_count = 7;

// The strings lie back to back; a program can change them, which moves them to a buffer of its own.
#define DEFAULT_FUNCTION_KEYS                                                                                \
    "\033[[A\0\033[[B\0\033[[C\0\033[[D\0\033[[E\0"                                                          \
    "\033[17~\0\033[18~\0\033[19~\0\033[20~\0\033[21~\0"                                                     \
    "\033[23~\0\033[24~\0\033[25~\0\033[26~\0\033[28~\0"                                                     \
    "\033[29~\0\033[31~\0\033[32~\0\033[33~\0\033[34~\0"                                                     \
    "\033[1~\0\033[2~\0\033[3~\0\033[4~\0\033[5~\0\033[6~\0"                                                 \
    "\033[M\0\033[P"
// The end mark of the literal itself closes the last string, so the macro writes none there;
// sizeof counts it.
char function_key_buffer[] = DEFAULT_FUNCTION_KEYS;
const unsigned function_key_buffer_size = sizeof function_key_buffer;

namespace {

// A constant twin of the buffer. The writable array cannot be read at compile time, and
// offset_of_string is to be evaluated then.
constexpr char default_function_keys[] = DEFAULT_FUNCTION_KEYS;

constexpr unsigned offset_of_string(unsigned index)
{
    // Each turn of the outer loop passes one string and its end mark. The first five strings take
    // 5 bytes each and the next five 6, so index 1 gives 5, index 5 gives 25 and index 6 gives 31.
    unsigned offset = 0;
    for (unsigned i = 0; i < index; i++)
        while (default_function_keys[offset++])
            ;
    return offset;
}

} // namespace

// Indexed by the value of a kt_function key. Up to 26 the entries follow the strings one for one;
// after the two null entries, 29 takes string 27, ESC [ P, which is the one key 119 asks for.
char* function_key_table[function_key_count] = {
    function_key_buffer + offset_of_string(0),
    function_key_buffer + offset_of_string(1),
    function_key_buffer + offset_of_string(2),
    function_key_buffer + offset_of_string(3),
    function_key_buffer + offset_of_string(4),
    function_key_buffer + offset_of_string(5),
    function_key_buffer + offset_of_string(6),
    function_key_buffer + offset_of_string(7),
    function_key_buffer + offset_of_string(8),
    function_key_buffer + offset_of_string(9),
    function_key_buffer + offset_of_string(10),
    function_key_buffer + offset_of_string(11),
    function_key_buffer + offset_of_string(12),
    function_key_buffer + offset_of_string(13),
    function_key_buffer + offset_of_string(14),
    function_key_buffer + offset_of_string(15),
    function_key_buffer + offset_of_string(16),
    function_key_buffer + offset_of_string(17),
    function_key_buffer + offset_of_string(18),
    function_key_buffer + offset_of_string(19),
    function_key_buffer + offset_of_string(20),
    function_key_buffer + offset_of_string(21),
    function_key_buffer + offset_of_string(22),
    function_key_buffer + offset_of_string(23),
    function_key_buffer + offset_of_string(24),
    function_key_buffer + offset_of_string(25),
    function_key_buffer + offset_of_string(26),
    nullptr,
    nullptr,
    function_key_buffer + offset_of_string(27),
};

// Each entry holds the accent, the character it goes on and the Latin-1 result: ' and e give 0xe9.
// Capitals need entries of their own. Some pairs join two letters or signs instead, such as s and
// s for 0xdf.
accent_entry accent_table[max_accents] = {
    {'`', 'A', 0xc0},  {'`', 'E', 0xc8},  {'`', 'I', 0xcc},  {'`', 'O', 0xd2},  {'`', 'U', 0xd9},
    {'`', 'a', 0xe0},  {'`', 'e', 0xe8},  {'`', 'i', 0xec},  {'`', 'o', 0xf2},  {'`', 'u', 0xf9},
    {'\'', 'A', 0xc1}, {'\'', 'E', 0xc9}, {'\'', 'I', 0xcd}, {'\'', 'O', 0xd3}, {'\'', 'U', 0xda},
    {'\'', 'Y', 0xdd}, {'\'', 'a', 0xe1}, {'\'', 'e', 0xe9}, {'\'', 'i', 0xed}, {'\'', 'o', 0xf3},
    {'\'', 'u', 0xfa}, {'\'', 'y', 0xfd}, {'^', 'A', 0xc2},  {'^', 'E', 0xca},  {'^', 'I', 0xce},
    {'^', 'O', 0xd4},  {'^', 'U', 0xdb},  {'^', 'a', 0xe2},  {'^', 'e', 0xea},  {'^', 'i', 0xee},
    {'^', 'o', 0xf4},  {'^', 'u', 0xfb},  {'~', 'A', 0xc3},  {'~', 'N', 0xd1},  {'~', 'O', 0xd5},
    {'~', 'a', 0xe3},  {'~', 'n', 0xf1},  {'~', 'o', 0xf5},  {'"', 'A', 0xc4},  {'"', 'E', 0xcb},
    {'"', 'I', 0xcf},  {'"', 'O', 0xd6},  {'"', 'U', 0xdc},  {'"', 'a', 0xe4},  {'"', 'e', 0xeb},
    {'"', 'i', 0xef},  {'"', 'o', 0xf6},  {'"', 'u', 0xfc},  {'"', 'y', 0xff},  {'o', 'A', 0xc5},
    {'o', 'a', 0xe5},  {',', 'C', 0xc7},  {',', 'c', 0xe7},  {'/', 'O', 0xd8},  {'/', 'o', 0xf8},
    {'s', 's', 0xdf},  {'A', 'E', 0xc6},  {'a', 'e', 0xe6},  {'T', 'H', 0xde},  {'t', 'h', 0xfe},
    {'-', 'D', 0xd0},  {'-', 'd', 0xf0},  {'!', '!', 0xa1},  {'?', '?', 0xbf},  {'<', '<', 0xab},
    {'>', '>', 0xbb},  {'+', '-', 0xb1},  {':', '-', 0xf7},
};
// The number of entries filled in above; the slots from here up to max_accents are free. Adding an
// entry to the table means raising this too.
unsigned accent_table_size = 68;
