// The first kernel thread finds the init program, or panics.
#include <support/scenario.h>

namespace {

TEST_F(scenario, init_gets_its_vectors)
{
    // The program named first is missing, so the usual places are tried next.
    boot_guest_as_init("core", "init_vectors", kernel_image(), "single init=/bin/missing FOO=bar -b");
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_EQ(checks().passed(), 9u);
    EXPECT_TRUE(log().contains("Freeing unused kernel memory: ")) << log();
}

TEST_F(scenario, no_init_program_is_a_panic)
{
    use_disk(drive_slot::hdc, bare_root());
    boot();
    EXPECT_EQ(run_to_end(30s), ending::panic) << report();
    EXPECT_TRUE(log().contains("Kernel panic: No init found.  Try passing init= option to kernel.\n"))
        << log();
}

} // namespace
