// Paging to swap areas on a small machine: partition and file areas made by the host's mkswap.
#include <support/scenario.h>

namespace {

class swap_areas : public scenario {
protected:
    // An area of so many megabytes, as the host's tool makes it. Its pages hold a filler that is not zero,
    // so that the volume's builder gives a file area blocks rather than holes.
    std::string make_area(u32 megabytes)
    {
        fs::path image = folder() / "area";
        write_file(image, std::string(megabytes << 20, '\x5a'));
        tool_output({"mkswap", "-p", "4096", image.string()});
        std::string contents = read_file(image);
        fs::remove(image);
        // The boot block and the unused end of the bad-page list mean nothing; filled, they are no hole.
        std::fill_n(contents.begin(), 1024, '\x5a');
        std::fill_n(contents.begin() + 2048, 1024, '\x5a');
        return contents;
    }

    fs::path partition(u32 megabytes)
    {
        fs::path image = folder() / "partition.img";
        write_file(image, make_area(megabytes));
        return image;
    }

    // The faults guest on a machine of that size, with a partition area whose sectors fail.
    void run_faults(u32 megabytes)
    {
        hardware.ram_megabytes = megabytes;
        ext2_volume root = bare_root();
        root.kilobytes = 24 * KB;
        root.add_program("/sbin/init", guest_program("swap", "faults"));
        use_disk(drive_slot::hdc, root);
        use_disk(drive_slot::hda, partition(16));
        boot();
        // Slots are 8 sectors each: one slot never takes a write, and another cannot be read back.
        using fault = drive_fault::kind;
        for (u32 slot : {40u, 41u, 300u})
            drive(drive_slot::hda)
                .faults.push_back(
                    {.what = fault::bad_write, .sector = slot * 8, .times = drive_fault::always});
        for (u32 slot : {60u, 500u})
            drive(drive_slot::hda)
                .faults.push_back(
                    {.what = fault::bad_read, .sector = slot * 8 + 3, .times = drive_fault::always});
        ASSERT_TRUE(run_until_checks_done(600s)) << report();
        EXPECT_TRUE(log().contains("rw_swap_page: bad swap file"));
        EXPECT_TRUE(log().contains("I/O error"));
    }
};

class filled_areas : public swap_areas, public ::testing::WithParamInterface<bool> {};

TEST_P(filled_areas, processes_fill_three_times_the_ram_and_swapoff_keeps_it)
{
    hardware.ram_megabytes = 8;
    hardware.cpu.model_caches = GetParam();
    ext2_volume root = bare_root();
    root.kilobytes = 24 * KB;
    root.add_file("/swapfile", make_area(12), 0600);
    if (GetParam())
        root.add_file("/passes", "1"); // the cache model is slow; one pass over all of it is enough
    root.add_program("/sbin/init", guest_program("swap", "fill"));
    use_disk(drive_slot::hdc, root);
    use_disk(drive_slot::hda, partition(16));
    boot();
    ASSERT_TRUE(run_until_checks_done(600s)) << report();
    EXPECT_TRUE(log().contains("Adding Swap: 16376k swap-space (priority -1)")) << log();
    EXPECT_TRUE(log().contains("Adding Swap: 12280k swap-space (priority -2)"));
}

INSTANTIATE_TEST_SUITE_P(caches, filled_areas, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "modelled" : "not_modelled"; });

} // namespace

namespace {

// On the kernel as built, and on the one that traps undefined behaviour: a refused file must leave no
// half-made area for its scope's end to trip over.
class swap_headers : public swap_areas, public ::testing::WithParamInterface<bool> {};

TEST_P(swap_headers, are_taken_when_sound_and_used_by_priority)
{
    hardware.ram_megabytes = 8;
    ext2_volume root = bare_root();
    root.kilobytes = 32 * KB;
    root.add_program("/sbin/init", guest_program("swap", "headers"));
    use_disk(drive_slot::hdc, root);
    boot(GetParam() ? build_folder() / "tests/soak/kavro-ubsan.elf" : kernel_image());
    ASSERT_TRUE(run_until_checks_done(300s)) << report();
    for (const char* text :
         {"Adding Swap: 1016k swap-space (priority 1)", "Adding Swap: 1012k swap-space (priority 1)",
          "Adding Swap: 396k swap-space (priority 1)", "Unable to handle swap header version 2",
          "Swap area shorter than signature indicates", "Empty swap-file",
          "Unable to find swap-space signature", "Adding Swap: 8184k swap-space (priority 5)",
          "rw_swap_page: bad swap file"})
        EXPECT_TRUE(log().contains(text)) << text;
}

INSTANTIATE_TEST_SUITE_P(kernels, swap_headers, ::testing::Bool(), [](const auto& info) {
    return info.param ? "trapping_undefined_behaviour" : "as_built";
});

} // namespace

namespace {

TEST_F(swap_areas, give_data_or_a_bus_error_when_swap_fails)
{
    run_faults(8);
}

// Here the loads run ahead of their own page-out writes, and reclaim has to wait for them.
TEST_F(swap_areas, give_data_or_a_bus_error_on_a_smaller_machine)
{
    run_faults(7);
}

} // namespace

namespace {

TEST_F(swap_areas, are_switched_and_shown_by_the_tools)
{
    ext2_volume root = bare_root();
    root.add_file("/swapfile", make_area(4), 0600);
    for (const char* tool : {"swapon", "swapoff", "free"})
        root.add_program(std::string("/bin/") + tool, build_folder() / "root/bin/swapon");
    root.add_program("/sbin/init", guest_program("swap", "tools"));
    use_disk(drive_slot::hdc, root);
    boot();
    ASSERT_TRUE(run_until_checks_done(60s)) << report();
    EXPECT_TRUE(log().contains("Adding Swap: 4088k swap-space (priority 7)"));
}

} // namespace
