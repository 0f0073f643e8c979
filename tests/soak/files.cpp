// Damaged volumes, partition tables and programs meet the kernel, which reports errors and goes on.
#include "soak.h"

namespace {

// Makes a small ext2 and a small FAT image on the host, stores both with a program as plain files
// on the guest's root, and boots a kernel with a count and a blank second disk. The guest tries
// the inputs; the host waits, wants no failed check, judges the stack and wants the machine to
// power off. Both tests go through the same run and differ in kernel and count. This size, in KB,
// holds for both images.
constexpr u32 volume_kilobytes = 256;

class files : public campaign {
protected:
    void SetUp() override
    {
        write_file(folder() / "mtoolsrc", "MTOOLS_SKIP_CHECK=1\n");
        // The mtools commands in pristine_fat find their settings through this variable, so it
        // must be set before run builds the images.
        setenv("MTOOLSRC", (folder() / "mtoolsrc").c_str(), 1);
    }

    std::string pristine_ext2()
    {
        ext2_volume volume;
        volume.kilobytes = volume_kilobytes;
        volume.mke2fs_options = {"-N", "64"};
        volume.add_file("/small", "a few bytes\n");
        // At 1 KB a block this takes 40 blocks, more than the 12 an inode points to directly, so
        // an indirect block is needed.
        volume.add_file("/big", std::string(40 * 1024, 'b'));
        volume.add_file("/folder/inner", std::string(3000, 'i'));
        volume.add_directory("/folder/deeper/deepest");
        volume.add_link("/folder/fast", "../small");
        // A target of 100 bytes is too long for the 60 bytes inside the inode and gets a block of
        // its own, while "../small" above fits.
        volume.add_link("/slow", std::string(100, 's'));
        fs::path image = folder() / "pristine.ext2";
        volume.make(image);
        return read_file(image);
    }

    std::string pristine_fat()
    {
        fs::path image = folder() / "pristine.fat";
        // Sectors as large as the RAM disk's blocks, which the kernel asks of a volume.
        tool_output({"mkfs.fat", "-C", "-S", "1024", image, std::to_string(volume_kilobytes)});
        fs::path source = folder() / "source";
        write_file(source, std::string(20 * 1024, 'f'));
        tool_output({"mcopy", "-i", image, source, "::/BIG.TXT"});
        tool_output({"mcopy", "-i", image, source, "::/A long name.text"});
        tool_output({"mmd", "-i", image, "::/FOLDER"});
        tool_output({"mmd", "-i", image, "::/FOLDER/INNER"});
        tool_output({"mcopy", "-i", image, source, "::/FOLDER/INNER/F"});
        return read_file(image);
    }

    void run(const fs::path& image, long count)
    {
        ext2_volume root = bare_root();
        root.kilobytes = 4 * KB;
        root.add_program("/sbin/init", build_folder() / "root/sbin/init");
        root.add_program("/exec/guest", guest_program("soak", "files"));
        root.add_file("/etc/exec", std::string("/exec/guest") + '\0');
        root.add_file("/soak/pristine.ext2", pristine_ext2());
        root.add_file("/soak/pristine.fat", pristine_fat());
        root.add_program("/soak/program", guest_program("soak", "program"));
        give_settings(root, count);
        use_disk(drive_slot::hdc, root);
        use_blank_disk(drive_slot::hda, 4);
        boot(image);

        // The limit grows with the work: 80 inputs get 220 seconds, 40 get 140.
        ASSERT_TRUE(run_until_checks_done(std::chrono::seconds(60 + count * 2))) << report();
        EXPECT_TRUE(checks().failures().empty()) << report();
        tell("inputs tried", count);
        judge_stack();
        EXPECT_EQ(run_to_end(30s), ending::powered_off) << report();
    }
};

TEST_F(files, mutated_volumes_and_programs)
{
    run(campaign_kernel(), count_or(80));
}

TEST_F(files, mutated_volumes_and_programs_where_undefined_behaviour_traps)
{
    run(checking_kernel(), count_or(40));
}

} // namespace
