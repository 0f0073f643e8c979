// The block layer's shared requests and its refusals, as a test driver meets them on the card.
#include <support/scenario.h>

namespace {

class block_layer : public scenario {};

TEST_F(block_layer, requests_and_refusals)
{
    use_blank_disk(drive_slot::hdc, 32);
    boot(driver_image("block", "block_layer"));
    ASSERT_TRUE(run_until_checks_done(120s)) << report();
    const std::string& text = log();
    for (const char* line : {
             "<5>Can't write to read-only device 16:01\n",
             "<3>ll_rw_block: Trying to read nonexistent block-device ff:00 (0)\n",
             "<3>ll_rw_block: Trying to read nonexistent block-device 3c:00 (0)\n",
             "<5>ll_rw_block: device 16:00: only 1024-char blocks implemented (2048)\n",
             "<6>attempt to access beyond end of device\n",
             "<6>16:00: rw=0, want=32769, limit=32768\n",
             "<3>ll_rw_block: Trying to read nonexistent block-device 16:00 (0)\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

} // namespace

// A drive whose words give no sectors per track cannot be addressed, and is left without its disk driver.
TEST_F(block_layer, drive_without_geometry_is_detached)
{
    use_blank_disk(drive_slot::hdc, 32);
    boot();
    drive(drive_slot::hdc).set_geometry({512, 4, 0});
    ASSERT_TRUE(run_until_log("<3>hdc: INVALID GEOMETRY: 4 PHYSICAL HEADS?\n", 60s)) << report();
    run_for(1s);
    EXPECT_EQ(log().find(" hdc:"), std::string::npos) << log();
}
