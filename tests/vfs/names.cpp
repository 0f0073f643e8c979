// Names, the entry and inode caches and the stat calls, exercised from inside the kernel on a volume that
// lives in memory.
#include <support/scenario.h>

namespace {

size_t count_of(const std::string& text, std::string_view what)
{
    size_t found = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        found++;
    return found;
}

TEST_F(scenario, names_walk_change_and_cache)
{
    boot(driver_image("vfs", "names"));
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_GT(checks().passed(), 200u);
    EXPECT_EQ(count_of(log(), "using old stat() call"), 5u);
    EXPECT_EQ(count_of(log(), "kernel BUG"), 0u);
}

} // namespace
