// The processor's identity and the bus unit's clock registers choose the routines, the messages and the
// /proc/cpuinfo text; processors that this kernel cannot drive stop it with a panic.
#include <support/scenario.h>

namespace {

struct cpu_case {
    const char* name;
    u32 processor_id;
    u16 clock_speed;
    bool boots;
    std::vector<std::string> lines;
};

void PrintTo(const cpu_case& shown, std::ostream* out)
{
    *out << shown.name;
}

class cpu_type : public scenario, public ::testing::WithParamInterface<cpu_case> {};

TEST_P(cpu_type, is_told_apart)
{
    const cpu_case& wanted = GetParam();
    hardware.cpu.processor_id = wanted.processor_id;
    hardware.system.clock_speed = wanted.clock_speed;
    boot(driver_image("arch", "cpuinfo"));
    if (wanted.boots)
        ASSERT_TRUE(run_until_checks_done(20s)) << report();
    else
        EXPECT_EQ(run_to_end(20s), ending::panic) << report();
    const std::string& text = log();
    for (const std::string& line : wanted.lines)
        EXPECT_TRUE(text.contains(line)) << line << "\n" << text;
}

const cpu_case cpu_cases[] = {
    {"vr41xx",
     0x0c50,
     0xa012,
     true,
     {"Loading R4000 MMU routines.", "Checking for 'wait' instruction...  unavailable.\n",
      "cpu model\t\t: VR41XX V5.0\n", "system type\t\t: VR41XX Zivure Divudedad\n",
      "cpu_mhz\t\t\t: 65.536000\n", "bus_mhz\t\t\t: 21.845333\n", "wait instruction\t: no\n",
      "byteorder\t\t: little endian\n"}},
    // Clock registers that say nothing give a clock of 0, not a division by zero.
    {"clock_fields_of_zero",
     0x0c50,
     0x0000,
     true,
     {"cpu_mhz\t\t\t: 0.000000\n", "bus_mhz\t\t\t: 0.000000\n"}},
    {"r4600_waits",
     0x2020,
     0xa012,
     true,
     {"Checking for 'wait' instruction...  available.\n", "cpu model\t\t: R4600 V2.0\n",
      "wait instruction\t: yes\n"}},
    {"r4000sc", 0x0430, 0xa012, true, {"cpu model\t\t: R4000SC V3.0\n"}},
    {"r4400sc", 0x0440, 0xa012, true, {"cpu model\t\t: R4400SC V4.0\n"}},
    {"r2000_is_refused",
     0x0100,
     0xa012,
     false,
     {"Yeee, unsupported mmu/cache architecture, mips_cputype 1."}},
    {"unknown_is_refused",
     0x7700,
     0xa012,
     false,
     {"Yeee, unsupported mmu/cache architecture, mips_cputype 0."}},
};

INSTANTIATE_TEST_SUITE_P(types, cpu_type, ::testing::ValuesIn(cpu_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
