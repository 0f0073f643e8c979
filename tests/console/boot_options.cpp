// The "video=" option: the scroll-back size, the console map, the consoles taken over, a driver switched
// off and the font named for it.
#include <support/scenario.h>

namespace {

using namespace harness;

struct video_case {
    const char* option;
    const char* guest_case;
    u32 softback_size;
    const char* log_text;
};

class boot_options : public scenario, public testing::WithParamInterface<video_case> {};

TEST_P(boot_options, the_option_sets_up_the_consoles)
{
    const video_case& c = GetParam();
    ext2_volume root = bare_root();
    root.add_program("/sbin/init", guest_program("console", "boot_options"));
    use_disk(drive_slot::hdc, root);
    boot(kernel_image(), std::string("video=") + c.option + " " + c.guest_case);
    ASSERT_TRUE(run_until_checks_done(30s)) << report();
    EXPECT_TRUE(checks().failures().empty()) << report();
    EXPECT_EQ(view().read<u32>(view().address_of("fbcon_softback_size")), c.softback_size);
    if (c.log_text)
        EXPECT_TRUE(log().contains(c.log_text)) << report();
}

INSTANTIATE_TEST_SUITE_P(
    video, boot_options,
    testing::Values(video_case{"scrollback:16k,map:01", "map", 16384, nullptr},
                    video_case{"scrollback:0x100,vrc4171fb:font:VGA8x8", "all", 256, nullptr},
                    video_case{"vrc4171fb:font:nonesuch", "all", 32768, nullptr},
                    video_case{"vrc4171fb:off", "off", 32768, "Console: colour dummy device 80x25"},
                    video_case{"vc:2-4", "range", 32768, "consoles 2-4"},
                    // A range past the last console ends at it.
                    video_case{"vc:1-300", "all", 32768, "consoles 1-63"}));

} // namespace
