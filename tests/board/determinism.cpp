// The same image and inputs give the same run, instruction for instruction: the kernel's boot, twice.
#include <support/scenario.h>

namespace {

struct outcome {
    u64 instructions;
    u32 pc;
    std::string log;
    std::string output;
};

outcome boot_for_a_while()
{
    // The fixture is a gtest test class with a pure virtual TestBody, so an empty override lets a
    // plain function create one; each call gets its own.
    struct one : scenario {
        void TestBody() override {}
    } run;
    ext2_volume root = bare_root();
    root.kilobytes = 2 * KB;
    run.use_disk(drive_slot::hdc, root);
    run.boot(kernel_image());
    // Typed at the same step of both runs, since input at another moment could change the
    // instruction count.
    run.type("echo same\n");
    run.run_for(3s);
    return {run.handheld().cpu.instructions(), run.handheld().cpu.pc(), run.log(), run.output()};
}

TEST(determinism, the_kernels_boot_repeats_itself)
{
    outcome first = boot_for_a_while();
    outcome second = boot_for_a_while();
    // Without these two checks, a pair of runs that both stopped at once would pass as equal.
    EXPECT_GT(first.instructions, 1'000'000u);
    EXPECT_FALSE(first.log.empty());
    EXPECT_EQ(first.instructions, second.instructions);
    EXPECT_EQ(first.pc, second.pc);
    EXPECT_EQ(first.log, second.log);
    EXPECT_EQ(first.output, second.output);
}

} // namespace
