// Modules are linked in user space against the kernel's exported symbols, loaded, asked about and taken
// away; headers that lie are refused and leave no trace.
#include <support/scenario.h>

#include <map>
#include <sstream>

namespace {

// Accepts exactly eight lowercase hex digits, a space and at least one more character, as in
// "c0100000 x". The first character outside the digit set has to be the space at index 8, so a
// shorter or longer number fails, and so does an undefined symbol, which has blanks for its
// address.
bool starts_with_address(const std::string& line)
{
    return line.size() > 9 && line[8] == ' ' && line.find_first_not_of("0123456789abcdef") == 8;
}

// Plain name to address, for every function and object of the image, as llvm-nm names them.
std::map<std::string, std::set<u32>> image_symbols()
{
    tool_result listed = run_tool({"llvm-nm-22", "-C", kernel_image().string()});
    std::map<std::string, std::set<u32>> symbols;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
        // The name begins at index 11, after the address, a space, the type letter and another
        // space, so a shorter line has none.
        if (!starts_with_address(line) || line.size() < 12)
            continue;
        std::string name = line.substr(11);
        // The parameter list is cut off, so overloads fall under one name. This is why each name
        // keeps a set of addresses.
        name = name.substr(0, name.find('('));
        symbols[name].insert(static_cast<u32>(std::stoul(line.substr(0, 8), nullptr, 16)));
    }
    return symbols;
}

} // namespace

TEST_F(scenario, two_dependent_modules_and_corrupt_headers)
{
    ext2_volume root = bare_root();
    root.kilobytes = 8 * KB;
    // Both commands are the same program file, installed under two names.
    for (const char* tool : {"insmod", "rmmod"})
        root.add_program(std::string("/bin/") + tool, build_folder() / "root/bin/modules");
    for (const char* module : {"provider", "consumer", "refuser"})
        root.add_program(std::string("/lib/") + module + ".o",
                         build_folder() / "tests/modules/loadable" / (std::string(module) + ".o"), 0644);
    add_guest_command(root, "modules", "modules");
    use_disk(drive_slot::hdc, root);
    boot();
    ASSERT_TRUE(run_until_checks_done(120s)) << report();
    // Without this, a guest that reported completion but ran no check would pass.
    EXPECT_GT(checks().passed(), 0u);
    EXPECT_EQ(run_to_end(30s), ending::powered_off) << report();

    EXPECT_TRUE(log().contains("provider: loaded with 40"));
    EXPECT_TRUE(log().contains("consumer: provider says 42, total 42, own symbol found"));
    EXPECT_TRUE(log().contains("consumer: gone"));
    EXPECT_TRUE(log().contains("provider: unloaded at 42"));
    EXPECT_TRUE(log().contains("init_module: Invalid module header size."));
    EXPECT_TRUE(log().contains("init_module: changed module name to `odd' from `bad'"));
    EXPECT_TRUE(log().contains("init_module: self-referential dependency in mod->deps."));
    // The count starts at 40 and the consumer leaves it at 42, so 40 here means a provider to
    // which nothing has been added.
    EXPECT_TRUE(log().contains("refuser: refusing at 40"));
    EXPECT_TRUE(output().contains("insmod: create_module: File exists\r\n")) << output();
    EXPECT_TRUE(output().contains("rmmod: provider: Device or resource busy\r\n")) << output();
    EXPECT_TRUE(output().contains("rmmod: nope: No such file or directory\r\n")) << output();
    EXPECT_FALSE(output().contains("Error 0")) << output();

    // Every kernel line of /proc/ksyms names a symbol of the image at its address; the modules' lines
    // carry their module's name.
    std::istringstream lines(
        tool_output({"debugfs", "-R", "cat /ksyms", disk_file(drive_slot::hdc).string()}));
    auto symbols = image_symbols();
    size_t kernel_lines = 0;
    std::set<std::string> module_lines;
    for (std::string line; std::getline(lines, line);) {
        // With nothing but carriage returns, npos + 1 wraps to 0 and the whole line goes; the next
        // assertion then fails.
        line.erase(line.find_last_not_of('\r') + 1);
        ASSERT_TRUE(starts_with_address(line)) << line;
        u32 value = std::stoul(line.substr(0, 8), nullptr, 16);
        std::string rest = line.substr(9);
        if (size_t tab = rest.find('\t'); tab != std::string::npos) {
            module_lines.insert(rest);
            EXPECT_GE(value, 0xc0000000u) << line;
            continue;
        }
        kernel_lines++;
        // Asked before indexing, since operator[] would quietly add an empty set for an unknown
        // name.
        ASSERT_TRUE(symbols.contains(rest)) << line;
        EXPECT_TRUE(symbols[rest].contains(value)) << line;
    }
    EXPECT_GT(kernel_lines, 50u);
    // Comparing the whole set also shows that the refuser, though left loaded, exports nothing.
    EXPECT_EQ(module_lines, (std::set<std::string>{"consumer_seen\t[consumer]", "provider_total\t[provider]",
                                                   "provider_add\t[provider]"}));
}
