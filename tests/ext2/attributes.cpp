// Volumes whose inodes have blocks of extended attributes, as the volume's tools make them. The kernel
// reads no attributes, but it reads and removes such inodes, gives back an attribute block when no inode
// names it any more, and never takes a block for one that is not: e2fsck finds the volume clean after
// each step, and the other file keeps its bytes when the volume is filled.
#include <support/scenario.h>

#include <regex>

namespace {

using namespace std::chrono_literals;

struct kept_inode {
    bool link;
    std::string path;
    std::string contents; // of a file, or the target of a link
};

// Stands for the one character whose code is hello.txt's block: a short link with this target holds that
// number where a link with a block of its own keeps the block's.
const std::string hello_block_as_text = "{hello}";

enum class attribute_blocks {
    own,     // each inode has one
    shared,  // the first inode's, counted once for each inode
    foreign, // a block of hello.txt's, which lacks an attribute block's mark
};

struct attribute_case {
    const char* name;
    std::vector<kept_inode> inodes;
    attribute_blocks blocks;
    u32 block_size = 1024;
};

const std::string long_target = "/a/target/that/does/not/fit/into/the/inode/and/so/has/a/block/of/its/own/x";

const attribute_case attribute_cases[] = {
    {"short_link", {{true, "/ln", hello_block_as_text}}, attribute_blocks::own},
    {"long_link", {{true, "/long", long_target}}, attribute_blocks::own},
    {"file", {{false, "/f", "beside its attributes"}}, attribute_blocks::own},
    {"shared_by_a_file_and_a_link",
     {{false, "/s1", "one of two"}, {true, "/s2", "x"}},
     attribute_blocks::shared},
    {"shared_with_4k_blocks",
     {{true, "/s1", "y"}, {false, "/s2", "two of three"}, {true, "/s3", long_target}},
     attribute_blocks::shared,
     4096},
    {"not_an_attribute_block", {{false, "/g", "borrows a data block"}}, attribute_blocks::foreign},
};

void PrintTo(const attribute_case& kind, std::ostream* out)
{
    *out << kind.name;
}

const std::string hello = "hello, world\n";

std::string debugfs_output(const fs::path& image, const std::string& request)
{
    return run_tool({"debugfs", "-R", request, image}).output;
}

u32 number_after(const std::string& text, const char* label)
{
    std::smatch found;
    if (!std::regex_search(text, found, std::regex(std::string(label) + R"(\s*(\d+))")))
        throw std::runtime_error(std::string("no ") + label + " in " + text);
    return std::stoul(found[1]);
}

// Runs the requests on the image; debugfs says nothing by its status, but what it complains of follows its
// banner.
void debugfs_write(const fs::path& image, const std::string& requests)
{
    std::string errors = run_tool({"debugfs", "-w", "-f", "-", image}, requests).errors;
    if (errors.find('\n') + 1 != errors.size())
        throw std::runtime_error("debugfs refused " + requests + ": " + errors);
}

// Gives the inode the block as its attribute block, counted in its sectors as e2fsck expects.
std::string lend_block(const fs::path& image, u32 block, const std::string& path, u32 block_size)
{
    u32 sectors = number_after(debugfs_output(image, "stat " + path), "Blockcount:");
    return "sif " + path + " file_acl " + std::to_string(block) + "\nsif " + path + " blocks " +
           std::to_string(sectors + block_size / 512) + "\n";
}

class attributes : public scenario, public ::testing::WithParamInterface<attribute_case> {
protected:
    // The data volume, its inodes given their attribute blocks by debugfs; and what the guest expects.
    std::string make_volume(const fs::path& image)
    {
        const attribute_case& kind = GetParam();
        ext2_volume data;
        data.kilobytes = 1024;
        data.block_size = kind.block_size;
        data.mke2fs_options = {"-O", "ext_attr"};
        data.add_file("/hello.txt", hello);
        for (const kept_inode& each : kind.inodes)
            if (!each.link)
                data.add_file(each.path, each.contents);
        data.make(image);

        u32 hello_block = number_after(debugfs_output(image, "bmap /hello.txt 0"), "");
        std::string requests, expected;
        for (const kept_inode& each : kind.inodes) {
            std::string contents = each.contents;
            if (each.link)
                requests += "symlink " + each.path + " " + contents + "\n";
            if (contents == hello_block_as_text) {
                if (hello_block <= ' ' || hello_block >= 0x7f)
                    throw std::logic_error("hello.txt's block is no character of a link");
                contents = std::string(1, char(hello_block));
                requests += "sif " + each.path + " size 1\nsif " + each.path + " block[0] " +
                            std::to_string(hello_block) + "\n";
            }
            expected += (each.link ? "link " : "file ") + each.path + " " + contents + "\n";
        }
        debugfs_write(image, requests);

        requests.clear();
        const std::string& first = kind.inodes.front().path;
        switch (kind.blocks) {
        case attribute_blocks::own:
            for (const kept_inode& each : kind.inodes)
                requests += "ea_set " + each.path + " user.note kept\n";
            break;
        case attribute_blocks::shared: {
            debugfs_write(image, "ea_set " + first + " user.note shared\n");
            u32 block = number_after(debugfs_output(image, "stat " + first), "File ACL:");
            for (size_t i = 1; i < kind.inodes.size(); i++)
                requests += lend_block(image, block, kind.inodes[i].path, kind.block_size);
            requests += "zap_block -o 4 -l 1 -p " + std::to_string(kind.inodes.size()) + " " +
                        std::to_string(block) + "\n";
            break;
        }
        case attribute_blocks::foreign:
            requests += lend_block(image, hello_block, first, kind.block_size);
            break;
        }
        debugfs_write(image, requests);
        return expected;
    }

    void expect_clean_with_hello(const char* after)
    {
        fs::path disk = disk_file(drive_slot::hda);
        tool_result judged = run_tool({"e2fsck", "-fn", disk});
        EXPECT_EQ(judged.status, 0) << "after " << after << ":\n" << judged.output;
        EXPECT_EQ(debugfs_output(disk, "cat /hello.txt"), hello) << "after " << after;
    }
};

TEST_P(attributes, inodes_are_read_removed_and_their_blocks_given_back_once)
{
    temporary_folder made;
    fs::path image = made.path() / "data.img";
    std::string expected = make_volume(image);
    if (GetParam().blocks != attribute_blocks::foreign) {
        tool_result judged = run_tool({"e2fsck", "-fn", image});
        ASSERT_EQ(judged.status, 0) << "as made:\n" << judged.output;
    }
    use_disk(drive_slot::hda, image);
    ext2_volume root = bare_root();
    root.add_program("/sbin/init", guest_program("ext2", "attributes"));
    root.add_file("/expected", expected);
    use_disk(drive_slot::hdc, root);
    boot();

    ASSERT_TRUE(run_until_note("read", 60s)) << report();
    if (GetParam().blocks != attribute_blocks::foreign)
        expect_clean_with_hello("reading");
    for (size_t i = 0; i < GetParam().inodes.size(); i++) {
        std::string step = "removed " + std::to_string(i);
        ASSERT_TRUE(run_until_note(step, 60s)) << report();
        expect_clean_with_hello(GetParam().inodes[i].path.c_str());
    }
    ASSERT_TRUE(run_until_checks_done(120s)) << report();
    EXPECT_EQ(checks().notes().back(), "filled") << report();
    expect_clean_with_hello("filling");
}

INSTANTIATE_TEST_SUITE_P(volumes, attributes, ::testing::ValuesIn(attribute_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
