// Start-up as the log tells it: memory sizing, zones, the memory report and the fixed order of steps.
#include <support/scenario.h>

#include <cstdio>
#include <cstring>

namespace {

struct memory_case {
    const char* name;
    u32 ram_megabytes;
    const char* options;
    u32 used_megabytes;
};

void PrintTo(const memory_case& shown, std::ostream* out)
{
    *out << shown.name;
}

class boot_memory : public scenario, public ::testing::WithParamInterface<memory_case> {};

// Where `text` begins in the log, or npos.
size_t find_line(const std::string& log, std::string_view text)
{
    return log.find(text);
}

TEST_P(boot_memory, sizes_memory_and_reports_it)
{
    const memory_case& wanted = GetParam();
    hardware.ram_megabytes = wanted.ram_megabytes;
    boot(kernel_image(), wanted.options);
    ASSERT_TRUE(run_until_log("Checking for 'wait' instruction...  unavailable.\n", 20s)) << report();
    const std::string& text = log();

    char detected[96];
    std::snprintf(detected, sizeof detected, "Detected %uMB of memory.  Will use %uMB of it.\n",
                  wanted.ram_megabytes, wanted.used_megabytes);
    EXPECT_NE(find_line(text, detected), std::string::npos) << text;
    bool limited = wanted.used_megabytes < wanted.ram_megabytes;
    char limit[64];
    std::snprintf(limit, sizeof limit, "Command line argument limits memory to %uMB.\n",
                  wanted.used_megabytes);
    EXPECT_EQ(find_line(text, limit) != std::string::npos, limited) << text;

    u32 pages = wanted.used_megabytes * 256;
    char node[64];
    std::snprintf(node, sizeof node, "On node 0 totalpages: %u\n", pages);
    EXPECT_NE(find_line(text, node), std::string::npos) << text;

    // The zones share the pages out among themselves.
    u32 zone_total = 0;
    for (int zone = 0; zone < 3; zone++) {
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "zone(%d): ", zone);
        size_t at = text.find(prefix);
        ASSERT_NE(at, std::string::npos) << text;
        zone_total += std::stoul(text.substr(at + std::strlen(prefix)));
    }
    EXPECT_EQ(zone_total, pages);

    // What is available and what is reserved make up the whole.
    size_t at = text.find("Memory: ");
    ASSERT_NE(at, std::string::npos) << text;
    unsigned available, total, code, reserved, data, init;
    // NOLINTNEXTLINE(bugprone-unchecked-string-to-number-conversion): the kernel writes this line
    ASSERT_EQ(std::sscanf(text.c_str() + at,
                          "Memory: %uk/%uk available (%uk kernel code, %uk reserved, %uk data, %uk init)",
                          &available, &total, &code, &reserved, &data, &init),
              6)
        << text.substr(at, 100);
    EXPECT_EQ(total, wanted.used_megabytes * 1024);
    EXPECT_EQ(available + reserved, total);
    // The firmware keeps one megabyte below the last; the image and the page map take more.
    EXPECT_GE(reserved, 1024 + code + data);
}

const memory_case memory_cases[] = {
    {"eight_megabytes", 8, "", 8},
    {"sixteen_megabytes", 16, "", 16},
    {"sixty_four_megabytes", 64, "", 64},
    {"limited_to_twelve", 16, "mem=12", 12},
    {"limit_above_the_ram", 8, "mem=32", 8},
    {"limit_of_zero_is_ignored", 8, "mem=0", 8},
    {"limit_that_is_no_number", 8, "mem=lots", 8},
    {"limit_below_the_image", 8, "mem=2", 8},
};

INSTANTIATE_TEST_SUITE_P(sizes, boot_memory, ::testing::ValuesIn(memory_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The ratios change, and the line shows them; the watermarks were set before the options were read.
TEST_F(scenario, memfrac_changes_only_its_table)
{
    boot(kernel_image(), "memfrac=32");
    ASSERT_TRUE(run_until_log("setup_mem_frac: ", 20s)) << report();
    ASSERT_TRUE(run_until_log("Calibrating delay loop", 20s)) << report();
    EXPECT_TRUE(log().contains("setup_mem_frac: 32  128  128  \n")) << log();
}

TEST_F(scenario, runs_the_start_up_in_order)
{
    boot();
    ASSERT_TRUE(run_until_log("Checking for 'wait' instruction...  unavailable.\n", 20s)) << report();
    const std::string& text = log();
    const char* steps[] = {
        "Detected 16MB of memory.",
        "Loading R4000 MMU routines.",
        "Kavro version ",
        "On node 0 totalpages: 4096",
        "Calibrating delay loop... ",
        " BogoMIPS\n",
        "Memory: ",
        "Checking for 'wait' instruction...  unavailable.\n",
    };
    size_t at = 0;
    for (const char* step : steps) {
        size_t found = text.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << " missing after offset " << at << "\n" << text;
        at = found;
    }

    // The time of day starts from the RTC unit and moves with the tick.
    u32 seconds = view().read("xtime");
    EXPECT_GE(seconds, hardware.start_time);
    EXPECT_LE(seconds, hardware.start_time + 2);
    // The tick is 328/32768 s but counts as 10 ms.
    double ticks = view().read("jiffies");
    double elapsed_ticks = now() / (std::chrono::nanoseconds(1s) * 328.0 / 32768);
    EXPECT_GT(ticks, 0);
    EXPECT_NEAR(ticks, elapsed_ticks, 10);

    // The loop count is a multiple of the tick rate, and the log shows it in millions a second.
    u32 loops = view().read("loops_per_sec");
    EXPECT_EQ(loops % 100, 0u);
    char bogomips[32];
    std::snprintf(bogomips, sizeof bogomips, "%u.%02u BogoMIPS\n", (loops + 2500) / 500000,
                  (loops + 2500) / 5000 % 100);
    EXPECT_NE(text.find(bogomips), std::string::npos) << text;
}

// The boot-only tables, read before the init thread frees them: the routines and options in their order.
TEST_F(scenario, keeps_its_initcalls_and_boot_options_in_order)
{
    boot();
    ASSERT_TRUE(run_until_log("Calibrating delay loop", 20s)) << report();
    const board::elf_file& image = view().image();
    auto routine_at = [&](u32 address) {
        const board::elf_file::symbol* found = image.function_at(address);
        return found && found->address == address ? found->readable_name() : std::string("?");
    };

    const char* initcalls[] = {
        "start_kswapd",         "start_flush_daemons", "binfmt_script_init", "binfmt_elf_init",
        "block_setup_initcall", "ext2_fs_init",        "fat_fs_init",        "vfat_fs_init",
        "proc_fs_init",         "nls_cp437_init",      "rs_boot_init",       "rtc_dev_init",
        "ppp_generic_init",     "ppp_async_register",
    };
    u32 first = view().address_of("initcall_table");
    ASSERT_EQ(view().address_of("initcall_table_end") - first, sizeof initcalls / sizeof *initcalls * 4);
    for (u32 i = 0; i < std::size(initcalls); i++)
        EXPECT_EQ(routine_at(view().read(first + 4 * i)), initcalls[i]) << "initcall " << i + 1;

    const char* options[] = {
        "profile=",
        "root=",
        "ro",
        "rw",
        "debug",
        "panic=",
        "console=",
        "reserve=",
        "memfrac=",
        "ramdisk_start=",
        "load_ramdisk=",
        "prompt_ramdisk=",
        "ramdisk=",
        "ramdisk_size=",
        "ramdisk_blocksize=",
        "",
        "video=",
        "ether=",
    };
    u32 option = view().address_of("boot_option_table");
    ASSERT_EQ(view().address_of("boot_option_table_end") - option, sizeof options / sizeof *options * 8);
    for (const char* text : options) {
        std::string stored = view().read_bytes(view().read(option), std::strlen(text) + 1);
        EXPECT_EQ(stored, std::string(text, std::strlen(text) + 1)) << "option " << text;
        EXPECT_NE(routine_at(view().read(option + 4)), "?") << "option " << text;
        option += 8;
    }
}

} // namespace

// The clock's low register moves on every 30.5 us, sooner than this processor reads all three: the time of
// day is still read, whole.
TEST_F(scenario, a_processor_slower_than_the_clock_still_reads_the_time_of_day)
{
    hardware.cpu.instruction_time = 1us;
    boot();
    ASSERT_TRUE(run_until_log("Calibrating delay loop", 20s)) << report();
    u32 seconds = view().read("xtime");
    EXPECT_GE(seconds, hardware.start_time);
    EXPECT_LE(seconds, hardware.start_time + 2);
}
