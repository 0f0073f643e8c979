// The card's drive as programs and the administrator reach it: ioctls, settings and register files,
// the identify text (judged by hdparm), boot options, and an interface that is removed and registered again.
#include <support/scenario.h>

#include <cstdio>
#include <regex>

namespace {

// Boots a kernel with a blank 32 MB card in slot hdc and judges the drive code mostly by the text
// of the kernel log. The first test runs a guest program to its end, picks out its prefixed lines
// with shown and passes the identify lines through hdparm. The boot option tests add one word to
// the command line and stop at the partition check, by which time the messages they look for must
// be in the log. The last test times its interference by the drive's own command log. In each test
// the disk is attached before the boot.
class ide_interfaces : public scenario {
protected:
    // The lines that the driver printed with this prefix, without it.
    std::string shown(const std::string& prefix)
    {
        std::string lines;
        // The prefix goes into the pattern as it is, so it must hold no characters special to
        // regular expressions. It must directly follow the log level: "<4>cache: 8" yields "8".
        std::regex line("<\\d>" + prefix + ": ([^\\n]*)\\n");
        // The matches point into this string, so it has to outlive the loop.
        const std::string& text = log();
        for (std::sregex_iterator at(text.begin(), text.end(), line), end; at != end; ++at)
            lines += (*at)[1].str() + "\n";
        return lines;
    }
};

// A popen pipe runs one way only, so the input travels through a temporary file and the pipe
// brings back the output.
std::string run_with_input(const std::string& command, const std::string& input)
{
    char name[] = "/tmp/kavro-identify-XXXXXX";
    // mkstemp writes the chosen name over the X's, which is why name is a writable array.
    int descriptor = mkstemp(name);
    FILE* file = fdopen(descriptor, "w");
    fputs(input.c_str(), file);
    // Closing flushes the buffered text; the command would otherwise find the file empty or cut
    // short.
    fclose(file);
    std::string output;
    FILE* pipe = popen((command + " < " + name).c_str(), "r");
    char buffer[256];
    while (pipe && fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    if (pipe)
        pclose(pipe);
    // pclose has waited for the command by now, so the file is no longer being read.
    std::remove(name);
    return output;
}

TEST_F(ide_interfaces, ioctls_settings_proc_and_registration)
{
    use_blank_disk(drive_slot::hdc, 32);
    boot(driver_image("block", "interfaces"));
    ASSERT_TRUE(run_until_checks_done(120s)) << report();

    std::string identify = shown("identify");
    // An identify block is 256 words of 16 bits, so 32 lines carry eight words each.
    EXPECT_EQ(std::count(identify.begin(), identify.end(), '\n'), 32) << identify;
    std::string decoded = run_with_input("hdparm --Istdin", identify);
    EXPECT_NE(decoded.find("Model Number:       Kavro CompactFlash"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("Serial Number:      KV0001"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("Firmware Revision:  1.0"), std::string::npos) << decoded;
    // 32 MB in sectors of 512 bytes is 32 * 2048 = 65536.
    EXPECT_NE(decoded.find("LBA    user addressable sectors:       65536"), std::string::npos) << decoded;

    std::string settings = shown("settings");
    EXPECT_NE(settings.find("multcount               0               0               8               rw"),
              std::string::npos)
        << settings;
    EXPECT_NE(settings.find("pio_mode                write-only      0               255             w"),
              std::string::npos)
        << settings;
    EXPECT_LT(settings.find("bios_cyl"), settings.find("io_32bit")) << settings;
    EXPECT_LT(settings.find("io_32bit"), settings.find("nice1")) << settings;
    // shown gathers every line with the prefix, so comparing the whole text also demands that it
    // was printed just once.
    EXPECT_EQ(shown("driver"), "ide-disk version 1.09\n");
    EXPECT_EQ(shown("media"), "disk\n");
    EXPECT_EQ(shown("model"), "Kavro CompactFlash\n");
    EXPECT_EQ(shown("capacity"), "65536\n");
    EXPECT_EQ(shown("cache"), "8\n");
    // Both geometries must agree with the capacity: 512 * 4 * 32 = 65536 sectors.
    EXPECT_EQ(shown("geometry"), "physical     512/4/32\nlogical      512/4/32\n");

    std::string giuinfo = shown("giuinfo");
    // The register values may vary, so only their form is checked; regex_match must cover the
    // whole text, which fixes the five lines and their order.
    EXPECT_TRUE(std::regex_match(giuinfo, std::regex("giuiosell:  0x[0-9a-f]{4}\n"
                                                     "giuioselh:  0x[0-9a-f]{4}\n"
                                                     "giupiodl:   0x[0-9a-f]{4}\n"
                                                     "giupiodh:   0x[0-9a-f]{4}\n"
                                                     "giupodatl:  0x[0-9a-f]{4}\n")))
        << giuinfo;

    const std::string& text = log();
    EXPECT_NE(text.find("ide1: Speed warnings UDMA 3/4 is not functional."), std::string::npos);
    // The value after the colon, 8, has a single digit.
    EXPECT_NE(text.find("proc_ide: error: bad data, 2/4/8 digits required: 'R376:8'"), std::string::npos);
    EXPECT_NE(text.find("proc_ide: error: not a PCI device: 'P1f0:00'"), std::string::npos);
    EXPECT_NE(text.find("proc_ide_write_settings(): parse error"), std::string::npos);
    // The interface came back with its interrupt found by probing again.
    size_t first = text.find("ide1 at 0x170-0x177,0x376 on irq 43");
    // If the first search found nothing, first + 1 wraps to 0 and this search fails as well.
    EXPECT_NE(text.find("ide1 at 0x170-0x177,0x376 on irq 43", first + 1), std::string::npos) << text;
}

struct option_case {
    const char* word;
    const char* shown; // what follows "ide_setup: WORD"
    const char* also;  // another line it leads to, or null
};

class ide_boot_option : public scenario, public ::testing::WithParamInterface<option_case> {};

// One word a boot: each also reaches the init program's environment, which holds only a few.
TEST_P(ide_boot_option, is_read_and_reported)
{
    const option_case& wanted = GetParam();
    use_blank_disk(drive_slot::hdc, 32);
    boot(driver_image("block", "interfaces"), wanted.word);
    ASSERT_TRUE(run_until_log("Partition check:", 60s)) << report();
    const std::string& text = log();
    // The expected text starts right after the word, so a bare newline in the table means that the
    // word was accepted without complaint.
    EXPECT_NE(text.find(std::string("ide_setup: ") + wanted.word + wanted.shown), std::string::npos) << text;
    if (wanted.also)
        EXPECT_NE(text.find(wanted.also), std::string::npos) << text;
    // Whatever the word, the card is found as before.
    EXPECT_NE(text.find("ide1 at 0x170-0x177,0x376 on irq 43"), std::string::npos) << text;
}

// Numeric limits are tried from outside: 70 exceeds 66, so the bus speed falls back to 50, and LUN
// 9 exceeds 7.
const option_case option_cases[] = {
    {"idebus=33", "\n", "ide: Assuming 33MHz system bus speed for PIO modes\n"},
    {"idebus=70", " -- BAD BUS SPEED! Expected value from 20 to 66\n",
     "ide: Assuming 50MHz system bus speed for PIO modes; override with idebus=xx\n"},
    {"ide0=0x1F0", " -- BAD OPTION\n", nullptr},
    {"ide0=0x1f0,0x3f6,14", "\n", nullptr},
    {"ide1=qd6580", "-- NOT SUPPORTED ON ide1\n", nullptr},
    {"ide0=qd6580", "\n<4> -- SUPPORT NOT CONFIGURED IN THIS KERNEL\n", nullptr},
    {"hdb=serialize", " -- USE \"ide0=serialize\" INSTEAD\n", nullptr},
    {"ide2=minus8", " -- BAD OPTION\n", nullptr},
    {"hddlun=9", " -- BAD LAST LUN! Expected value from 0 to 7\n", nullptr},
    {"hddlun=3", "\n", nullptr},
    {"hdd=flash", "\n", nullptr},
    {"hdc=ide-disk", "\n", nullptr},
    {"ide3=noprobe", "\n", nullptr},
    {"hdz=noprobe", " -- BAD OPTION\n", nullptr},
};

INSTANTIATE_TEST_SUITE_P(words, ide_boot_option, ::testing::ValuesIn(option_cases), [](const auto& info) {
    std::string name;
    // Test names may hold only letters, digits and underscores, and must differ: "hdd=flash"
    // becomes "hdd_flash". Two words that differ only in punctuation would clash.
    for (char c : std::string(info.param.word))
        name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

TEST_F(ide_interfaces, hd_words_with_an_equals_sign_are_not_the_drivers)
{
    use_blank_disk(drive_slot::hdc, 32);
    boot(driver_image("block", "interfaces"), "hd=1");
    // Waiting for this later message makes the absence below meaningful: the line is missing, not
    // merely late.
    ASSERT_TRUE(run_until_log("Partition check:", 60s)) << report();
    EXPECT_EQ(log().find("ide_setup: hd=1"), std::string::npos) << log();
}

} // namespace

namespace {

// A second line fires while the card's interrupt is being probed for: the answer names several lines,
// which is no answer, and the interface is given up rather than bound to the wrong line.
TEST_F(ide_interfaces, ambiguous_irq_probe_is_refused)
{
    use_blank_disk(drive_slot::hdc, 32);
    boot();
    // The first command in the drive's log shows that the kernel has begun to talk to the card, so
    // the extra line rises during probing and not before it.
    ASSERT_TRUE(run_until([&] { return !drive(drive_slot::hdc).log.empty(); }, 30s)) << report();
    handheld().interrupts.force(50, true);
    ASSERT_TRUE(run_until_log("ide1: DISABLED, NO IRQ\n", 30s)) << report();
    // The kernel's probe returns a negative number when more than one line fired, hence the minus
    // sign.
    EXPECT_NE(log().find("hdc: IRQ probe failed (-"), std::string::npos) << log();
    EXPECT_EQ(log().find("ide1 at 0x170"), std::string::npos) << log();
}

} // namespace
