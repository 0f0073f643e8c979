// The subsystems' own tables of hostile calls, on the kernel that traps on undefined behaviour: a number at
// the end of its range that the kernel negates or adds to, or a store to an address its type may not have,
// shows there as an oops.
#include "soak.h"

namespace {

struct guest {
    const char* folder;
    const char* program;
};

const guest guests[] = {
    {"process", "signals"}, {"process", "identity"},    {"net", "calls"},
    {"ipv4", "cases"},      {"console", "framebuffer"},
};

void PrintTo(const guest& each, std::ostream* out)
{
    *out << each.folder << '/' << each.program;
}

class edges : public campaign, public ::testing::WithParamInterface<guest> {};

TEST_P(edges, hostile_tables_where_undefined_behaviour_traps)
{
    ext2_volume root = bare_root();
    root.kilobytes = 8 * KB;
    root.add_program("/sbin/init", build_folder() / "root/sbin/init");
    root.add_program("/exec/guest", guest_program(GetParam().folder, GetParam().program));
    root.add_file("/etc/exec", std::string("/exec/guest") + '\0');
    use_disk(drive_slot::hdc, root);
    boot(checking_kernel());
    ASSERT_TRUE(run_until_checks_done(120s)) << report();
    EXPECT_GT(checks().passed(), 0u);
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_EQ(run_to_end(30s), ending::powered_off) << report();
}

INSTANTIATE_TEST_SUITE_P(subsystems, edges, ::testing::ValuesIn(guests), [](const auto& info) {
    return std::string(info.param.folder) + "_" + info.param.program;
});

} // namespace
