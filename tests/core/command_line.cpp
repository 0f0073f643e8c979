// The boot command line: which words become options, which the init program's arguments and environment.
#include <support/scenario.h>

namespace {

// One boot line with the state it must leave behind. Empty vectors mean that no word of the line
// reached the init program.
struct line_case {
    const char* name;
    const char* line;
    std::vector<std::string> arguments;   // after "init"
    std::vector<std::string> environment; // after HOME=/ and TERM=kavro
    const char* init_path;                // null for none
    u16 root_device;
    bool read_only;
};

void PrintTo(const line_case& shown, std::ostream* out)
{
    *out << shown.name;
}

// Reads the kernel's strings and pointer arrays out of guest memory, so that a case can compare
// them as host strings.
class boot_line : public scenario, public ::testing::WithParamInterface<line_case> {
protected:
    // Collects bytes up to the terminating NUL, which is left out of the result. There is no
    // length limit, so the address must point to a terminated string.
    std::string string_at(u32 address)
    {
        std::string text;
        for (char c; (c = view().read<char>(address)) != '\0'; address++)
            text += c;
        return text;
    }

    // Reads an array of string pointers from slot `skipped` on and stops at the first null one.
    // Skipping 1 in init_argv leaves out "init" itself.
    std::vector<std::string> vector_at(std::string_view symbol, size_t skipped)
    {
        std::vector<std::string> words;
        u32 slots = view().address_of(symbol);
        // Ten slots hold the fullest cases: "init", eight arguments and a null, or HOME, TERM,
        // seven more words and a null.
        for (u32 slot = skipped; slot < 10; slot++) {
            u32 word = view().read(slots + 4 * slot);
            if (word == 0)
                break;
            words.push_back(string_at(word));
        }
        return words;
    }
};

TEST_P(boot_line, shares_out_the_words)
{
    const line_case& wanted = GetParam();
    // The line has to be in place before boot() starts the machine.
    command_line = wanted.line;
    boot();
    ASSERT_TRUE(run_until_log("Calibrating delay loop", 20s)) << report();

    EXPECT_EQ(vector_at("init_argv", 0).front(), "init");
    EXPECT_EQ(vector_at("init_argv", 1), wanted.arguments);
    std::vector<std::string> environment = vector_at("init_envp", 0);
    // The two indexed reads and the `begin() + 2` below need both fixed entries, so a shorter
    // vector ends the test here.
    ASSERT_GE(environment.size(), 2u);
    EXPECT_EQ(environment[0], "HOME=/");
    EXPECT_EQ(environment[1], "TERM=kavro");
    EXPECT_EQ(std::vector<std::string>(environment.begin() + 2, environment.end()), wanted.environment);

    // The kernel keeps a pointer here, and it stays null when the line has no init= word.
    u32 path = view().read("init_command_path");
    if (wanted.init_path)
        EXPECT_EQ(path ? string_at(path) : "(none)", wanted.init_path);
    else
        EXPECT_EQ(path, 0u);
    EXPECT_EQ(view().read<u16>("ROOT_DEV"), wanted.root_device);
    // Bit 0 of the mount flags is the read-only one. It is set unless rw is the last of the two
    // words.
    EXPECT_EQ(view().read("root_mount_flags") & 1, wanted.read_only);
}

using words = std::vector<std::string>;

// The root device has its major number in the high byte and its minor in the low one: /dev/sdb2 is
// major 8, minor 16 + 2, so 0x0812. A name that is not known gives 0. An init= word also drops the
// arguments gathered before it, so "a init=/x b init=/y c" keeps only "c".
const line_case line_cases[] = {
    {"defaults", "root=/dev/hdc", {}, {}, nullptr, 0x1600, true},
    {"ide_partition", "root=/dev/hda1 rw", {}, {}, nullptr, 0x0301, false},
    {"hexadecimal_number", "root=0301", {}, {}, nullptr, 0x0301, true},
    {"scsi_partition", "root=/dev/sdb2", {}, {}, nullptr, 0x0812, true},
    {"unknown_name", "root=/dev/xyz1", {}, {}, nullptr, 0, true},
    {"rw_then_ro", "rw ro", {}, {}, nullptr, 0, true},
    {"ro_then_rw", "ro rw", {}, {}, nullptr, 0, false},
    {"a_prefix_is_not_the_option",
     "robust rwx debugging",
     {"robust", "rwx", "debugging"},
     {},
     nullptr,
     0,
     true},
    {"arguments_and_environment",
     "single FOO=1 -b BAR=x=y",
     {"single", "-b"},
     {"FOO=1", "BAR=x=y"},
     nullptr,
     0,
     true},
    {"init_path", "init=/bin/sh", {}, {}, "/bin/sh", 0, true},
    {"last_init_wins", "a init=/x b init=/y c", {"c"}, {}, "/y", 0, true},
    // The ninth argument ends the parse, so the options after it are not applied.
    {"ninth_argument_ends_the_line",
     "1 2 3 4 5 6 7 8 9 rw",
     {"1", "2", "3", "4", "5", "6", "7", "8"},
     {},
     nullptr,
     0,
     true},
    {"eighth_environment_word_ends_the_line",
     "A=1 B=2 C=3 D=4 E=5 F=6 G=7 H=8 rw",
     {},
     {"A=1", "B=2", "C=3", "D=4", "E=5", "F=6", "G=7"},
     nullptr,
     0,
     true},
    {"options_are_not_arguments",
     "debug panic=5 profile=2 console=tty0 reserve=0x300,32 rw x",
     {"x"},
     {},
     nullptr,
     0,
     false},
};

// The case name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(lines, boot_line, ::testing::ValuesIn(line_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(scenario, options_set_their_values)
{
    command_line = "debug panic=5 profile=34 console=0,9600";
    boot();
    ASSERT_TRUE(run_until_log("Calibrating delay loop", 20s)) << report();
    EXPECT_EQ(view().read<int>("console_loglevel"), 10);
    EXPECT_EQ(view().read<int>("panic_timeout"), 5);
    // A shift from outside is taken modulo 32; the buffer has a counter for every 4 bytes of code.
    EXPECT_EQ(view().read("profile_shift"), 2u);
    u32 start = view().address_of("image_entry"), end = view().address_of("_etext");
    EXPECT_EQ(view().read("profile_length"), (end - start) >> 2);
    EXPECT_NE(view().read("profile_buffer"), 0u);

    // An entry has the device name at offset 0, its index at 8 and a pointer to its options at 12.
    // A console= value that starts with a digit names a serial port, so "0,9600" is stored as
    // ttyS, 0 and "9600".
    u32 choice = view().address_of("preferred_consoles");
    // The explicit length keeps the NUL in the expected string, so the terminator is compared too.
    EXPECT_EQ(view().read_bytes(choice, 5), std::string("ttyS\0", 5));
    EXPECT_EQ(view().read<int>(choice + 8), 0);
    EXPECT_EQ(view().read_bytes(view().read(choice + 12), 5), std::string("9600\0", 5));
    EXPECT_EQ(view().read<int>("selected_console"), 0);
}

TEST_F(scenario, joins_the_loader_arguments_within_the_line)
{
    // Each loader word is one argument; the "mem=" word is taken out.
    command_line = "root=/dev/hdc mem=16 ro " + std::string(100, 'x');
    boot();
    ASSERT_TRUE(run_until_log("Calibrating delay loop", 20s)) << report();
    std::string copy = view().read_bytes(view().address_of("command_line_copy"), 80);
    // The copy holds 80 bytes, the last a NUL. "root=/dev/hdc ro " takes 17 of the other 79, which
    // leaves room for 62 of the 100 x's.
    std::string expected = "root=/dev/hdc ro " + std::string(79 - 17, 'x');
    EXPECT_EQ(copy, expected + '\0');
}

} // namespace
