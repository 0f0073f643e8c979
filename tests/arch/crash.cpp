// How the kernel stops: the oops report, panic with and without a restart, and the restart's two paths.
#include <support/scenario.h>

namespace {

// Each case pairs a boot command line with the way the machine must end and the text its log must
// hold. The parameterized test boots the crash driver with those options, waits for the driver to
// announce itself, runs the machine to its end and only then searches the log. A separate test
// measures a panic's delay in simulated time.
struct stop_case {
    const char* name;
    const char* options;
    // When false, the restart has to go on to its second path, so that case expects both "try"
    // lines.
    bool deadman_works;
    ending how;
    std::vector<std::string> lines; // in this order
    // Searched for in the whole log. The driver prints "still running" once the chosen crash
    // returns, so its absence shows that control never came back.
    std::vector<std::string> absent;
};

// GoogleTest finds this by argument-dependent lookup and names the case in its messages.
void PrintTo(const stop_case& shown, std::ostream* out)
{
    *out << shown.name;
}

class kernel_stop : public scenario, public ::testing::WithParamInterface<stop_case> {};

TEST_P(kernel_stop, ends_as_it_should)
{
    const stop_case& wanted = GetParam();
    hardware.system.deadman_works = wanted.deadman_works;
    boot(driver_image("arch", "crash"), wanted.options);
    // The driver logs this before it acts, so a failure here lies in the boot and not in the way
    // of stopping.
    ASSERT_TRUE(run_until_log("crashing: ", 20s)) << report();
    EXPECT_EQ(run_to_end(20s), wanted.how) << report();
    const std::string& text = log();
    size_t at = 0;
    for (const std::string& line : wanted.lines) {
        size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        // The next search starts at this match's first byte, not past its end, so an entry listed
        // twice is met by one occurrence.
        at = found;
    }
    for (const std::string& line : wanted.absent)
        EXPECT_EQ(text.find(line), std::string::npos) << line << "\n" << text;
}

// Must stay defined above the table: both are initialized at run time, in order of definition, and
// the table's rows copy these lines.
const std::vector<std::string> report_lines = {
    "$0 : ", "epc   : ", "Status: ", "Cause : ", "(pid: 1, stackpage=", "Stack: ", "Call Trace:", "Code:"};

// Takes the first list by value and extends that copy, leaving the shared one unchanged: one
// message and the eight report lines give nine.
std::vector<std::string> after(std::vector<std::string> first, const std::vector<std::string>& rest)
{
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

// The fault case can name its address because the driver writes to 0x10; the copy case faults in a
// vmalloc area, so its address is left open.
const stop_case stop_cases[] = {
    {"kernel_bug",
     "crash=bug",
     true,
     ending::oops,
     after({"kernel BUG at crash.cpp:"}, report_lines),
     {"still running"}},
    {"kernel_fault",
     "crash=fault",
     true,
     ending::oops,
     after({"Unable to handle kernel paging request at virtual address 00000010"}, report_lines),
     {"still running"}},
    // A break in kernel code is the kernel's own fault, not a signal to the current task.
    {"break_in_kernel",
     "crash=break",
     true,
     ending::oops,
     after({"Break instruction in kernel code"}, report_lines),
     {"still running"}},
    {"trap_in_kernel",
     "crash=trap",
     true,
     ending::oops,
     after({"Trap instruction in kernel code"}, report_lines),
     {"still running"}},
    {"overflow_in_kernel",
     "crash=overflow",
     true,
     ending::oops,
     after({"Integer overflow in kernel code"}, report_lines),
     {"still running"}},
    {"reserved_instruction_in_kernel",
     "crash=reserved",
     true,
     ending::oops,
     after({"Reserved instruction in kernel code"}, report_lines),
     {"still running"}},
    {"coprocessor_in_kernel",
     "crash=coprocessor",
     true,
     ending::oops,
     after({"Coprocessor instruction in kernel code"}, report_lines),
     {"still running"}},
    {"plain_copy_does_not_swallow_a_fault",
     "crash=copy",
     true,
     ending::oops,
     after({"Unable to handle kernel paging request at virtual address "}, report_lines),
     {"still running"}},
    {"panic_stops",
     "crash=panic",
     true,
     ending::panic,
     {"Kernel panic: asked by the crash driver\n"},
     {"Rebooting", "still running"}},
    {"panic_in_an_interrupt",
     "crash=irqpanic",
     true,
     ending::panic,
     {"Kernel panic: asked by an interrupt\n", "In interrupt handler - not syncing\n"},
     {"still running"}},
    {"panic_restarts",
     "crash=panic panic=1",
     true,
     ending::restart,
     {"Kernel panic: asked by the crash driver\n", "Rebooting in 1 seconds..", "try deadman reset\n"},
     {"try jump start address"}},
    {"restart_by_deadman",
     "crash=restart",
     true,
     ending::restart,
     {"try deadman reset\n"},
     {"try jump start address", "still running"}},
    {"restart_by_reset_address",
     "crash=restart",
     false,
     ending::restart,
     {"try deadman reset\n", "try jump start address\n"},
     {"still running"}},
    {"halt_hibernates", "crash=halt", true, ending::powered_off, {}, {"try deadman reset"}},
};

// The case names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(stops, kernel_stop, ::testing::ValuesIn(stop_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The panic's delay is counted on the delay loop, so the restart comes a simulated second later.
TEST_F(scenario, panic_restarts_after_its_delay)
{
    boot(driver_image("arch", "crash"), "crash=panic panic=1");
    ASSERT_TRUE(run_until_log("Rebooting in 1 seconds..", 20s)) << report();
    // Read once the message is in the log, which keeps the boot out of the measured time.
    duration panicked = now();
    EXPECT_EQ(run_to_end(20s), ending::restart) << report();
    duration waited = now() - panicked;
    // A restart that skipped the one-second delay would fall below this bound.
    EXPECT_GE(waited, 900ms);
    EXPECT_LE(waited, 2500ms);
}

} // namespace
